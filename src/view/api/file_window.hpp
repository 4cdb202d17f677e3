#pragma once

#include "system/system.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>

// The bytes `base` to `base + length` of an open file as an input stream
// of `length` bytes, positionable, for the readers of the products, which
// take a stream: an answer reads the file as it was when the answer began
// (the length taken then), and a band of lines of an image reads as a data
// set of those lines alone. Large reads go straight into the reader's
// memory; only small ones pass through the window's own buffer. Every read
// fails once `cancelled` (when given) is set: the readers stop at their
// next read when the answer's client has gone.
class FileWindow : public std::streambuf {
public:
    FileWindow(std::shared_ptr<const ReadOnlyFile> file, std::uint64_t base, std::uint64_t length,
               const std::atomic<bool>* cancelled = nullptr);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* into, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    // Reads up to count bytes at position (within the window); -1 on failure.
    std::int64_t readAt(std::uint64_t position, char* into, std::size_t count);
    std::uint64_t position() const;

    std::shared_ptr<const ReadOnlyFile> file_;
    std::uint64_t base_;
    std::uint64_t length_;
    std::uint64_t bufferStart_ = 0;  // window position of the buffer's first byte
    const std::atomic<bool>* cancelled_;
    char buffer_[4096];
};

// An output stream into fixed memory of `size` bytes, positionable, as the
// stack engine needs: writing past its end fails, and so does every write
// once `cancelled` (when given) is set, which stops a block being made.
class FixedOutput : public std::streambuf {
public:
    FixedOutput(char* begin, std::size_t size, const std::atomic<bool>* cancelled = nullptr);

    // The bytes written up to the furthest position reached.
    std::size_t written() const;

protected:
    std::streamsize xsputn(const char_type* from, std::streamsize count) override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    char* begin_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::size_t furthest_ = 0;
    const std::atomic<bool>* cancelled_;
};
