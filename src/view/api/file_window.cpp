/*
 * FileWindow serves a byte range of a read-only file as a seekable input streambuf, and
 * FixedOutput serves fixed memory as a seekable output streambuf. FileWindow keeps one 4096-byte
 * buffer whose first byte sits at window position bufferStart_, so the reading position is always
 * bufferStart_ plus the get pointer's offset. Every read goes through readAt, which clamps to the
 * window and fails once the cancel flag is set; FixedOutput checks its own flag on every write.
 */
#include "view/api/file_window.hpp"

#include <algorithm>
#include <cstring>

FileWindow::FileWindow(std::shared_ptr<const ReadOnlyFile> file, std::uint64_t base, std::uint64_t length,
                       const std::atomic<bool>* cancelled)
    : file_(std::move(file)), base_(base), length_(length), cancelled_(cancelled)
{
    // An empty get area makes the first read call underflow at window position 0.
    setg(buffer_, buffer_, buffer_);
}

std::uint64_t FileWindow::position() const
{
    // For example, bufferStart_ 8192 with the get pointer 10 bytes into the buffer gives position
    // 8202.
    return bufferStart_ + static_cast<std::uint64_t>(gptr() - eback());
}

std::int64_t FileWindow::readAt(std::uint64_t position, char* into, std::size_t count)
{
    if (cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed))
        return -1;
    if (position >= length_)
        return 0;
    // Clamps to the window: with length 100, position 90 and count 4096, at most 10 bytes are
    // read.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - position));
    std::size_t got = 0;
    while (got < count) {
        const std::int64_t n = file_->readAt(base_ + position + got, into + got, count - got);
        if (n < 0)
            return -1;
        // A zero read is the file's end: the bytes got so far are returned as a short read.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

FileWindow::int_type FileWindow::underflow()
{
    const std::uint64_t at = position();
    const std::int64_t n = readAt(at, buffer_, sizeof buffer_);
    // Set even when the read fails, so the position stays at `at` with an empty buffer.
    bufferStart_ = at;
    if (n <= 0) {
        setg(buffer_, buffer_, buffer_);
        return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
}

std::streamsize FileWindow::xsgetn(char_type* into, std::streamsize count)
{
    std::streamsize got = std::min<std::streamsize>(count, egptr() - gptr());
    std::memcpy(into, gptr(), static_cast<std::size_t>(got));
    gbump(static_cast<int>(got));
    if (got == count)
        return got;
    // A small remainder refills the buffer, so the bytes after it stay buffered for the next read.
    if (count - got < static_cast<std::streamsize>(sizeof buffer_)) {
        // Small: through the buffer, which keeps what follows.
        while (got < count && !traits_type::eq_int_type(underflow(), traits_type::eof())) {
            const std::streamsize n = std::min<std::streamsize>(count - got, egptr() - gptr());
            std::memcpy(into + got, gptr(), static_cast<std::size_t>(n));
            gbump(static_cast<int>(n));
            got += n;
        }
        return got;
    }
    // Large: straight into the reader's memory.
    const std::uint64_t at = position();
    const std::int64_t n = readAt(at, into + got, static_cast<std::size_t>(count - got));
    // The direct read bypasses the buffer, so the buffer is emptied and its start moved past the
    // bytes read; on failure the position stays at `at`.
    bufferStart_ = at + static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
    setg(buffer_, buffer_, buffer_);
    // Bytes already copied from the buffer still count when the direct read fails.
    return n < 0 ? got : got + n;
}

FileWindow::pos_type FileWindow::seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which)
{
    const off_type base = way == std::ios_base::beg   ? 0
                          : way == std::ios_base::cur ? static_cast<off_type>(position())
                                                      : static_cast<off_type>(length_);
    return seekpos(pos_type(base + offset), which);
}

FileWindow::pos_type FileWindow::seekpos(pos_type position, std::ios_base::openmode which)
{
    const auto at = static_cast<off_type>(position);
    if (!(which & std::ios_base::in) || at < 0)
        return pos_type(off_type(-1));
    const auto target = static_cast<std::uint64_t>(at);
    const auto held = static_cast<std::uint64_t>(egptr() - eback());
    // A target within the held bytes, or just past them, only moves the get pointer. Any other
    // target empties the buffer, and the next underflow reads there; past the window, readAt gives
    // 0 and the read ends.
    if (target >= bufferStart_ && target <= bufferStart_ + held) {
        setg(eback(), eback() + (target - bufferStart_), egptr());
    } else {
        bufferStart_ = target;
        setg(buffer_, buffer_, buffer_);
    }
    return position;
}

FixedOutput::FixedOutput(char* begin, std::size_t size, const std::atomic<bool>* cancelled)
    : begin_(begin), size_(size), cancelled_(cancelled)
{
}

std::size_t FixedOutput::written() const
{
    return furthest_;
}

std::streamsize FixedOutput::xsputn(const char_type* from, std::streamsize count)
{
    if (cancelled_ != nullptr && cancelled_->load(std::memory_order_relaxed))
        return 0;
    // The write is clamped to the room left; at the end n is 0, and the short write fails the
    // stream.
    const std::size_t n = std::min(static_cast<std::size_t>(count), size_ - at_);
    std::memcpy(begin_ + at_, from, n);
    at_ += n;
    // Seeking back and rewriting never lowers written().
    furthest_ = std::max(furthest_, at_);
    return static_cast<std::streamsize>(n);
}

FixedOutput::int_type FixedOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char_type byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

FixedOutput::pos_type FixedOutput::seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which)
{
    const off_type base = way == std::ios_base::beg   ? 0
                          : way == std::ios_base::cur ? static_cast<off_type>(at_)
                                                      : static_cast<off_type>(size_);
    return seekpos(pos_type(base + offset), which);
}

FixedOutput::pos_type FixedOutput::seekpos(pos_type position, std::ios_base::openmode which)
{
    const auto at = static_cast<off_type>(position);
    // Seeking to size_ itself is allowed; any position past it is refused.
    if (!(which & std::ios_base::out) || at < 0 || static_cast<std::uint64_t>(at) > size_)
        return pos_type(off_type(-1));
    at_ = static_cast<std::size_t>(at);
    return position;
}
