#include "view/http/server.hpp"

#include "view/http/access.hpp"
#include "system/system.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The server runs on one I/O thread that never waits for anything but the
// network: every read and write is asynchronous, and the work of an answer
// (opening the files, making images and spectra) is done by a few workers
// started once, each bounded in memory. A client that does nothing, sends a
// byte now and then, or never reads its answer holds a connection and at
// most one piece of an answer, never a worker; every wait on a client has a
// deadline; and the memory of the answers under way is bounded as a whole,
// a client that has stopped reading giving way to one that reads.

// Connections held at once. A new one beyond this many closes the one that
// has waited longest on its client (idle, sending its request slowly, or
// not reading), so that no number of such connections keeps a user out.
constexpr std::size_t maxConnections = 100;
// A request's header: at most this many bytes however it is split into
// lines, and complete this long after its first byte (after the connection
// is accepted, for the first request): a total deadline, not one per read.
constexpr std::size_t requestHeaderLimit = 16 * 1024;
constexpr auto headerTimeout = std::chrono::seconds(5);
// How long a kept-alive connection may wait for its next request.
constexpr auto idleTimeout = std::chrono::seconds(60);
// An answer whose client takes none of it for this long is dropped.
constexpr auto writeTimeout = std::chrono::seconds(10);
// The pieces of answers held in memory for their clients at most take this
// much. When a new piece would go beyond it, the answer whose client has
// taken nothing for the longest (and for at least stalledAfter) is dropped;
// else the piece waits for one to be taken.
constexpr std::uint64_t answerMemory = std::uint64_t{12} << 20;
constexpr auto stalledAfter = std::chrono::seconds(1);
// Workers for the answers' files and samples (and one more for blocks
// made ahead).
constexpr int workerCount = 3;
constexpr std::size_t readBytes = 4096;
// What the system holds of an answer for a client that does not read:
// without a bound, it would take whole answers of megabytes into its own
// memory, unseen by the write deadline and the bound on answers above.
constexpr int socketSendBytes = 128 * 1024;
// After an answer that ends its connection: what the client still sends is
// read and dropped, a little and for a moment, so that closing the socket
// on unread bytes does not reset the connection before the answer arrives.
constexpr std::uint64_t lingerBytes = 256 * 1024;
constexpr auto lingerTime = std::chrono::milliseconds(500);
// How long a stop waits for the work under way.
constexpr auto stopGrace = std::chrono::seconds(2);
// How long the page that leads the browser to the address stays.
constexpr auto browserFileTime = std::chrono::minutes(2);
constexpr std::size_t tokenBytes = 32;

// Sent with every answer: nothing but the page's own files runs or loads,
// the page is framed nowhere, and the token in its address goes nowhere.
const char* const contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string hexText(const unsigned char* bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

ViewAnswer textAnswer(unsigned status, const std::string& line)
{
    ViewAnswer answer;
    answer.status = status;
    answer.body = line + "\n";
    return answer;
}

// A fixed set of worker threads, started once: no thread is made per
// connection, so that a process or address-space limit costs no answer.
// Jobs are taken in order. A job in the background (a block made ahead)
// runs on a worker of its own, one at a time, a newer one replacing the one
// waiting, so that it never holds up an answer's job; without that worker,
// on the others when no other job waits. (Not at a lower priority: on a
// busy computer the pass would then take many times as long, and a user
// who steps on waits for it.)
class Workers {
public:
    // Starts up to `count` workers and the one for the background; how many
    // of the first could be started.
    int start(int count)
    {
        for (int i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { run(false); });
            } catch (const std::system_error&) {
                break;
            }
        }
        if (!threads_.empty()) {
            try {
                threads_.emplace_back([this] { run(true); });
                backgroundWorker_ = true;
            } catch (const std::system_error&) {
            }
        }
        return static_cast<int>(threads_.size()) - (backgroundWorker_ ? 1 : 0);
    }

    void submit(std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        work_.notify_all();
    }

    void submitBackground(std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            background_ = std::move(job);
        }
        work_.notify_all();
    }

    // Ends the workers once their jobs under way are done; false when one
    // is still busy after the grace period (the process may end without it).
    bool stop(std::chrono::steady_clock::duration grace)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            background_ = nullptr;
            work_.notify_all();
            if (!ended_.wait_for(lock, grace, [this] { return endedCount_ == threads_.size(); }))
                return false;
        }
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
        return true;
    }

private:
    // Whether this worker has a job to take.
    bool ready(bool forBackground) const
    {
        const bool background = background_ && !backgroundRunning_;
        if (forBackground)
            return background;
        return !jobs_.empty() || (!backgroundWorker_ && background);
    }

    void run(bool forBackground)
    {
        for (;;) {
            std::function<void()> job;
            bool background = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this, forBackground] { return stopping_ || ready(forBackground); });
                if (stopping_) {
                    ++endedCount_;
                    ended_.notify_all();
                    return;
                }
                if (!forBackground && !jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                } else {
                    job = std::move(background_);
                    background_ = nullptr;
                    backgroundRunning_ = true;
                    background = true;
                }
            }
            try {
                job();
            } catch (const std::exception&) {
                // A job reports its own failures; a block ahead that could
                // not be made is simply not there.
            }
            if (background) {
                const std::lock_guard<std::mutex> lock(mutex_);
                backgroundRunning_ = false;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::function<void()> background_;
    bool backgroundRunning_ = false;
    bool backgroundWorker_ = false;
    std::vector<std::thread> threads_;
    std::size_t endedCount_ = 0;
    bool stopping_ = false;
};

// The memory of the pieces of answers, kept for the next ones when
// their clients have taken them: on a virtual machine a fresh buffer of
// megabytes costs a page fault for every 4 KiB it is touched, which made an
// answer from the cache take ten times as long as the copy itself. Live
// and kept pieces take at most `limit` together, a new piece dropping kept
// ones to make room; a kept piece serves a new one of its size or a little
// smaller.
struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};

class PiecePool {
public:
    explicit PiecePool(std::uint64_t limit) : limit_(limit) {}

    // A piece with room for `size` bytes; throws std::bad_alloc when none
    // can be had.
    Piece take(std::size_t size)
    {
        size = std::max<std::size_t>(size, 1);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto best = free_.end();
            for (auto piece = free_.begin(); piece != free_.end(); ++piece)
                if (piece->capacity >= size && piece->capacity <= size + size / 4 &&
                    (best == free_.end() || piece->capacity < best->capacity))
                    best = piece;
            if (best != free_.end()) {
                Piece taken = std::move(*best);
                free_.erase(best);
                return taken;
            }
            while (!free_.empty() && total_ + size > limit_) {
                total_ -= free_.back().capacity;
                free_.pop_back();
            }
            total_ += size;
        }
        Piece piece;
        try {
            piece.bytes.reset(new char[size]);
        } catch (const std::bad_alloc&) {
            const std::lock_guard<std::mutex> lock(mutex_);
            total_ -= size;
            throw;
        }
        piece.capacity = size;
        return piece;
    }

    void give(Piece piece)
    {
        if (!piece.bytes)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (total_ > limit_) {
            total_ -= piece.capacity;
            return;
        }
        free_.push_back(std::move(piece));
    }

private:
    std::mutex mutex_;
    std::vector<Piece> free_;
    std::uint64_t total_ = 0;
    const std::uint64_t limit_;
};

// Reads a request's head with Beast's parser, keeping of its fields only
// those the server reads: a header of any number of lines holds no more
// memory than the limit on its bytes.
class RequestReader : public http::basic_parser<true> {
public:
    RequestHead head;
    unsigned version = 11;

private:
    static void keep(std::vector<std::string>& values, beast::string_view value)
    {
        // Two tell that a field came twice; more are not kept.
        if (values.size() < 2)
            values.emplace_back(value.data(), value.size());
    }

    void on_request_impl(http::verb method, beast::string_view, beast::string_view target, int version_,
                         beast::error_code&) override
    {
        head.readOnly = method == http::verb::get || method == http::verb::head;
        head.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(version_);
        isHead = method == http::verb::head;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code&) override
    {
        if (name == http::field::host)
            keep(head.hosts, value);
        else if (beast::iequals(nameText, "X-Citsconv-Token"))
            keep(head.tokens, value);
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

public:
    bool isHead = false;
};

class Connection;

struct Server {
    explicit Server(net::io_context& context_)
        : context(context_), pieces(answerMemory), memoryTimer(context_), browserTimer(context_)
    {
    }

    net::io_context& context;
    ViewService service;
    AccessRules rules;
    Workers workers;
    PiecePool pieces;
    std::vector<std::shared_ptr<Connection>> connections;
    bool stopping = false;

    // The memory of the pieces of answers held for their clients, and the
    // connections whose next piece waits for some.
    std::uint64_t memoryHeld = 0;
    std::deque<std::weak_ptr<Connection>> memoryWaits;
    net::steady_timer memoryTimer;

    std::atomic<int> admissionsWaiting{0};
    net::steady_timer browserTimer;
    std::string browserFile;

    void admit(tcp::socket socket);
    void requestMemory(const std::shared_ptr<Connection>& connection);
    void releaseMemory(Connection& connection);
    void grantMemory();
    void forget(Connection& connection);
    void stop();
};

// Jobs for the background that the piece being made on this thread asks
// for (a block ahead): they start once the piece has gone to its client,
// so that the pass of a block ahead does not slow the answer that led to it.
thread_local std::vector<std::function<void()>>* deferredJobs = nullptr;

// Posts to the I/O thread from a worker; retried for a moment when even
// that finds no memory, so that the connection is not left waiting.
template <typename Handler>
void postBack(net::io_context& context, Handler handler)
{
    for (int attempt = 0;; ++attempt) {
        try {
            net::post(context, std::move(handler));
            return;
        } catch (const std::bad_alloc&) {
            if (attempt == 100)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { reading, working, writing, closed };

    Connection(Server& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)), buffer_(requestHeaderLimit + readBytes)
    {
    }

    // What the server's choices go by: what the connection does, and since
    // when it has waited on its client (for a request, or to take a piece).
    Phase phase = Phase::reading;
    Clock::time_point waitingSince = Clock::now();
    std::uint64_t reserved = 0;  // memory granted for the piece under way

    void start() { waitForRequest(false); }

    // The memory that the next piece of the answer takes.
    std::uint64_t answerPieceBytes() const { return answer_.pieceBytes; }

    // Ends the connection at once.
    void close()
    {
        if (phase == Phase::closed)
            return;
        const std::shared_ptr<Connection> self = shared_from_this();
        phase = Phase::closed;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        server_.pieces.give(std::move(piece_));
        piece_ = Piece();
        pieceSize_ = 0;
        server_.releaseMemory(*this);
        server_.forget(*this);
    }

    // Memory for the next piece was granted: it is made by a worker.
    void makePiece()
    {
        if (phase == Phase::closed)
            return;
        const std::shared_ptr<Connection> self = shared_from_this();
        net::io_context& context = server_.context;
        PiecePool& pool = server_.pieces;
        const std::uint64_t at = made_;
        const auto room = static_cast<std::size_t>(answer_.pieceBytes);
        auto make = answer_.make;
        server_.workers.submit([self, &context, &pool, make, at, room] {
            auto piece = std::make_shared<Piece>();
            auto later = std::make_shared<std::vector<std::function<void()>>>();
            std::uint64_t made = 0;
            std::string failure;
            bool outOfMemory = false;
            deferredJobs = later.get();
            try {
                *piece = pool.take(room);
                failure = make(at, piece->bytes.get(), made);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            } catch (const std::exception&) {
                failure = "Can't make the answer";
            }
            deferredJobs = nullptr;
            postBack(context, [self, piece, later, made, failure, outOfMemory] {
                self->later_ = std::move(*later);
                self->pieceMade(*piece, static_cast<std::size_t>(made), failure, outOfMemory);
            });
        });
    }

private:
    void guarded(const std::function<void()>& step)
    {
        try {
            step();
        } catch (const std::exception&) {
            // Out of memory, most likely: this connection ends, the server
            // carries on.
            close();
        }
    }

    void waitForRequest(bool keptAlive)
    {
        phase = Phase::reading;
        waitingSince = Clock::now();
        headerBytes_ = 0;
        reader_.emplace();
        reader_->header_limit(requestHeaderLimit);
        reader_->eager(false);
        if (buffer_.size() == 0)
            buffer_.shrink_to_fit();
        // A kept-alive connection may wait long for its next request; once
        // its first byte is in, or on a new connection, the header must be
        // complete by a fixed time.
        firstByte_ = buffer_.size() > 0 || !keptAlive;
        deadline_ = Clock::now() + (firstByte_ ? std::chrono::duration_cast<Clock::duration>(headerTimeout)
                                               : std::chrono::duration_cast<Clock::duration>(idleTimeout));
        if (buffer_.size() > 0)
            parse();
        else
            read();
    }

    void read()
    {
        stream_.expires_at(deadline_);
        const std::shared_ptr<Connection> self = shared_from_this();
        stream_.async_read_some(buffer_.prepare(readBytes), [self](beast::error_code error, std::size_t bytes) {
            self->guarded([&] { self->onRead(error, bytes); });
        });
    }

    void onRead(beast::error_code error, std::size_t bytes)
    {
        if (phase == Phase::closed)
            return;
        if (error) {
            close();
            return;
        }
        buffer_.commit(bytes);
        if (!firstByte_) {
            firstByte_ = true;
            deadline_ = Clock::now() + headerTimeout;
        }
        parse();
    }

    void parse()
    {
        beast::error_code error;
        const std::size_t used = reader_->put(buffer_.data(), error);
        buffer_.consume(used);
        headerBytes_ += used;
        // Beast applies its header limit to the bytes not yet parsed: the
        // whole header is counted here.
        if (error == http::error::header_limit ||
            (!reader_->is_header_done() && headerBytes_ + buffer_.size() >= requestHeaderLimit)) {
            refuse(431, "Request header too large");
            return;
        }
        if (error == http::error::need_more) {
            read();
            return;
        }
        if (error) {
            refuse(400, "Bad request: " + error.message());
            return;
        }
        request();
    }

    void refuse(unsigned status, const std::string& reason)
    {
        keepAlive_ = false;
        head_ = false;
        version_ = 11;
        send(textAnswer(status, reason));
    }

    void request()
    {
        RequestHead& head = reader_->head;
        const auto length = reader_->content_length();
        head.body = reader_->chunked() || (length && *length > 0);
        version_ = reader_->version;
        head_ = reader_->isHead;
        keepAlive_ = reader_->keep_alive() && !server_.stopping;
        const Access access = decideAccess(head, server_.rules);
        if (access.status != 0) {
            if (access.close)
                keepAlive_ = false;
            send(textAnswer(access.status, access.reason));
            return;
        }
        if (access.path.compare(0, 5, "/api/") != 0) {
            // The page's files, from memory.
            send(planAnswer(server_.service, access.path, access.query));
            return;
        }
        phase = Phase::working;
        const std::shared_ptr<Connection> self = shared_from_this();
        net::io_context& context = server_.context;
        ViewService& service = server_.service;
        server_.workers.submit([self, &context, &service, path = access.path, query = access.query] {
            auto planned = std::make_shared<ViewAnswer>();
            try {
                *planned = planAnswer(service, path, query);
            } catch (const std::bad_alloc&) {
                *planned = textAnswer(503, "Out of memory: try again");
            } catch (const std::exception&) {
                *planned = textAnswer(500, "Can't answer");
            }
            postBack(context, [self, planned] { self->guarded([&] { self->send(std::move(*planned)); }); });
        });
    }

    // Sends the answer: at once when its body is at hand, else piece by
    // piece as workers make them, each once memory for it is granted.
    void send(ViewAnswer answer)
    {
        if (phase == Phase::closed)
            return;
        answer_ = std::move(answer);
        made_ = 0;
        headerSent_ = false;
        if (answer_.make && !(head_ && answer_.length != unknownLength)) {
            phase = Phase::working;
            server_.requestMemory(shared_from_this());
            return;
        }
        const std::uint64_t length = answer_.make ? answer_.length : answer_.body.size();
        header_ = responseHeader(length);
        headerSent_ = true;
        text_ = head_ ? std::string() : std::move(answer_.body);
        made_ = length;
        startWriting();
    }

    void pieceMade(Piece& piece, std::size_t size, const std::string& failure, bool outOfMemory)
    {
        guarded([&] {
            if (phase == Phase::closed) {
                server_.pieces.give(std::move(piece));
                return;
            }
            if (!failure.empty() || outOfMemory) {
                server_.pieces.give(std::move(piece));
                server_.releaseMemory(*this);
                if (headerSent_) {
                    // The client was promised more: all it can be told is
                    // that the answer ends short.
                    close();
                    return;
                }
                send(outOfMemory ? textAnswer(503, "Out of memory: try again") : textAnswer(500, failure));
                return;
            }
            if (!headerSent_) {
                const std::uint64_t length = answer_.length == unknownLength ? size : answer_.length;
                header_ = responseHeader(length);
                headerSent_ = true;
                if (answer_.length == unknownLength)
                    answer_.length = length;
            }
            if (size == 0 && made_ < answer_.length) {
                server_.pieces.give(std::move(piece));
                close();
                return;
            }
            made_ += size;
            if (head_) {
                server_.pieces.give(std::move(piece));
                server_.releaseMemory(*this);
                made_ = answer_.length;
            } else {
                piece_ = std::move(piece);
                pieceSize_ = size;
            }
            startWriting();
        });
    }

    std::string responseHeader(std::uint64_t length) const
    {
        http::response<http::empty_body> response{static_cast<http::status>(answer_.status), version_};
        response.set(http::field::content_type, answer_.contentType);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Content-Security-Policy", contentSecurityPolicy);
        response.set("Referrer-Policy", "no-referrer");
        if (answer_.status == 405)
            response.set(http::field::allow, "GET, HEAD");
        for (const auto& header : answer_.headers)
            response.set(header.first, header.second);
        response.content_length(length);
        response.keep_alive(keepAlive_);
        std::ostringstream text;
        text << response.base();
        return text.str();
    }

    void startWriting()
    {
        phase = Phase::writing;
        waitingSince = Clock::now();
        written_ = 0;
        write();
    }

    // Writes what the socket takes; every byte taken is progress, and a
    // client that takes none for writeTimeout loses its answer.
    void write()
    {
        std::array<net::const_buffer, 3> buffers = {net::buffer(header_), net::buffer(text_),
                                                    net::buffer(piece_.bytes.get(), pieceSize_)};
        std::size_t skip = written_;
        for (net::const_buffer& buffer : buffers) {
            const std::size_t skipped = std::min(skip, buffer.size());
            buffer += skipped;
            skip -= skipped;
        }
        stream_.expires_after(writeTimeout);
        const std::shared_ptr<Connection> self = shared_from_this();
        stream_.async_write_some(buffers, [self](beast::error_code error, std::size_t bytes) {
            self->guarded([&] { self->onWritten(error, bytes); });
        });
    }

    void onWritten(beast::error_code error, std::size_t bytes)
    {
        if (phase == Phase::closed)
            return;
        if (error) {
            close();
            return;
        }
        waitingSince = Clock::now();
        written_ += bytes;
        if (written_ < header_.size() + text_.size() + pieceSize_) {
            write();
            return;
        }
        server_.pieces.give(std::move(piece_));
        piece_ = Piece();
        pieceSize_ = 0;
        std::string().swap(text_);
        header_.clear();
        server_.releaseMemory(*this);
        for (std::function<void()>& job : later_)
            server_.workers.submitBackground(std::move(job));
        later_.clear();
        if (answer_.make && made_ < answer_.length) {
            phase = Phase::working;
            server_.requestMemory(shared_from_this());
            return;
        }
        answer_ = ViewAnswer();
        if (keepAlive_)
            waitForRequest(true);
        else
            linger();
    }

    // Ends the connection once the answer is out: the end of what this
    // side sends, then what the client still sends read and dropped, a
    // little and briefly, then the socket closed.
    void linger()
    {
        phase = Phase::reading;
        waitingSince = Clock::now();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        lingered_ = 0;
        stream_.expires_after(lingerTime);
        drain();
    }

    void drain()
    {
        buffer_.clear();
        const std::shared_ptr<Connection> self = shared_from_this();
        stream_.async_read_some(buffer_.prepare(readBytes), [self](beast::error_code error, std::size_t bytes) {
            self->guarded([&] {
                self->lingered_ += bytes;
                if (error || self->lingered_ >= lingerBytes || self->phase == Phase::closed)
                    self->close();
                else
                    self->drain();
            });
        });
    }

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestReader> reader_;
    std::size_t headerBytes_ = 0;
    bool firstByte_ = false;  // the header's deadline runs
    Clock::time_point deadline_;

    // The answer under way.
    ViewAnswer answer_;
    unsigned version_ = 11;
    bool head_ = false;
    bool keepAlive_ = false;
    bool headerSent_ = false;
    std::uint64_t made_ = 0;  // bytes of the body made so far
    std::string header_;      // the answer's header, before its first piece
    std::string text_;        // a body at hand
    Piece piece_;             // a piece made
    std::size_t pieceSize_ = 0;
    std::size_t written_ = 0;  // of the three
    std::vector<std::function<void()>> later_;  // for the background, once the piece is out
    std::uint64_t lingered_ = 0;
};

void Server::admit(tcp::socket socket)
{
    boost::system::error_code ignored;
    if (stopping) {
        socket.close(ignored);
        return;
    }
    // Answers go out as soon as they are written: without this a small
    // answer after its header would wait for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::send_buffer_size(socketSendBytes), ignored);
    if (connections.size() >= maxConnections) {
        // The connection that has waited longest on its client gives way;
        // one whose answer is being made does not.
        Connection* longest = nullptr;
        for (const std::shared_ptr<Connection>& connection : connections)
            if ((connection->phase == Connection::Phase::reading || connection->phase == Connection::Phase::writing) &&
                (longest == nullptr || connection->waitingSince < longest->waitingSince))
                longest = connection.get();
        if (longest == nullptr) {
            socket.close(ignored);
            return;
        }
        longest->close();
    }
    const auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(connection);
    connection->start();
}

void Server::forget(Connection& connection)
{
    const auto found = std::find_if(connections.begin(), connections.end(),
                                    [&connection](const std::shared_ptr<Connection>& held) { return held.get() == &connection; });
    if (found != connections.end())
        connections.erase(found);
}

void Server::requestMemory(const std::shared_ptr<Connection>& connection)
{
    memoryWaits.push_back(connection);
    grantMemory();
}

void Server::releaseMemory(Connection& connection)
{
    if (connection.reserved == 0)
        return;
    memoryHeld -= connection.reserved;
    connection.reserved = 0;
    if (!memoryWaits.empty())
        net::post(context, [this] { grantMemory(); });
}

void Server::grantMemory()
{
    while (!memoryWaits.empty()) {
        const std::shared_ptr<Connection> connection = memoryWaits.front().lock();
        if (!connection || connection->phase == Connection::Phase::closed) {
            memoryWaits.pop_front();
            continue;
        }
        const std::uint64_t wanted = connection->answerPieceBytes();
        if (memoryHeld > 0 && memoryHeld + wanted > answerMemory) {
            // The answer whose client has taken nothing for the longest
            // gives way, once it has stalled; else wait until one has.
            const Clock::time_point now = Clock::now();
            Connection* stalled = nullptr;
            Clock::time_point firstStall = Clock::time_point::max();
            for (const std::shared_ptr<Connection>& held : connections) {
                if (held->phase != Connection::Phase::writing || held->reserved == 0)
                    continue;
                if (held->waitingSince + stalledAfter <= now &&
                    (stalled == nullptr || held->waitingSince < stalled->waitingSince))
                    stalled = held.get();
                firstStall = std::min(firstStall, held->waitingSince + stalledAfter);
            }
            if (stalled != nullptr) {
                stalled->close();
                continue;
            }
            if (firstStall != Clock::time_point::max()) {
                memoryTimer.expires_at(firstStall);
                memoryTimer.async_wait([this](const boost::system::error_code& error) {
                    if (!error && !stopping)
                        grantMemory();
                });
            }
            return;
        }
        memoryWaits.pop_front();
        memoryHeld += wanted;
        connection->reserved = wanted;
        try {
            connection->makePiece();
        } catch (const std::exception&) {
            connection->close();
        }
    }
}

void Server::stop()
{
    stopping = true;
    boost::system::error_code ignored;
    memoryTimer.cancel(ignored);
    browserTimer.cancel(ignored);
    removeBrowserFile(browserFile);
    browserFile.clear();
    memoryWaits.clear();
    const std::vector<std::shared_ptr<Connection>> open = connections;
    for (const std::shared_ptr<Connection>& connection : open)
        connection->close();
}

// Accepts connections with blocking calls until the server stops, which
// shuts the listening socket, and hands them to the I/O thread. (Asio's
// asynchronous accept would need Windows' extension functions, from a
// library of its own.)
void acceptConnections(Server& server, tcp::acceptor& acceptor, std::atomic<bool>& stopping)
{
    while (!stopping) {
        // The I/O thread admits them as they come; a flood of connections
        // waits here rather than in memory.
        if (server.admissionsWaiting.load() > 32) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        tcp::socket socket(server.context);
        boost::system::error_code error;
        acceptor.accept(socket, error);
        if (stopping)
            return;
        if (error) {
            // Out of descriptors, say: a moment for connections to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++server.admissionsWaiting;
        try {
            net::post(server.context, [&server, socket = std::make_shared<tcp::socket>(std::move(socket))] {
                --server.admissionsWaiting;
                try {
                    server.admit(std::move(*socket));
                } catch (const std::exception&) {
                    boost::system::error_code ignored;
                    socket->close(ignored);
                }
            });
        } catch (const std::bad_alloc&) {
            --server.admissionsWaiting;
        }
    }
}

// Wakes the blocking accept: closing the socket does on Windows, shutting
// it down on Linux.
void stopListening(tcp::acceptor& acceptor)
{
#ifdef _WIN32
    boost::system::error_code ignored;
    acceptor.close(ignored);
#else
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
#endif
}

}  // namespace

int serveDataSet(const ViewDataSet& dataSet, const ServerSettings& settings, std::ostream& out,
                 std::ostream& errors)
{
    returnLargeBuffers();
    net::io_context context;
    Server server(context);
    server.service.dataSet = dataSet;
    prepareImageCache(server.service.cache);
    unsigned char secret[tokenBytes];
    if (!systemRandomBytes(secret, tokenBytes)) {
        errors << "citsconv-view: Can't draw a token from the system's random source" << std::endl;
        return 1;
    }
    server.rules.token = hexText(secret, tokenBytes);

    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), settings.port);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
#ifndef _WIN32
    // Lets a restarted viewer take its port while old connections linger.
    // (On Windows this option would let two servers share a port.)
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        errors << "citsconv-view: Can't listen on 127.0.0.1:" << settings.port << ": " << error.message()
               << std::endl;
        return 1;
    }
    const unsigned short port = acceptor.local_endpoint().port();
    const std::string portText = std::to_string(port);
    server.rules.hosts = {"127.0.0.1:" + portText, "localhost:" + portText};

    if (server.workers.start(workerCount) == 0) {
        errors << "citsconv-view: Can't start a thread" << std::endl;
        return 1;
    }
    server.service.background = [&server](std::function<void()> job) {
        if (deferredJobs != nullptr)
            deferredJobs->push_back(std::move(job));
        else
            server.workers.submitBackground(std::move(job));
    };
    std::atomic<bool> acceptStopping{false};
    std::thread accepting;
    try {
        accepting = std::thread(acceptConnections, std::ref(server), std::ref(acceptor), std::ref(acceptStopping));
    } catch (const std::system_error&) {
        errors << "citsconv-view: Can't start a thread" << std::endl;
        server.workers.stop(stopGrace);
        return 1;
    }

    net::signal_set signals(context, SIGINT, SIGTERM);
#ifdef SIGHUP
    signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
    signals.add(SIGBREAK);
#endif
    signals.async_wait([&](const boost::system::error_code&, int) {
        acceptStopping = true;
        stopListening(acceptor);
        server.stop();
    });

    const std::string address = "http://127.0.0.1:" + portText + "/?token=" + server.rules.token;
    out << "Serving data set " << dataSet.fileNumber << " at " << address << std::endl;
    if (settings.openBrowser) {
        server.browserFile = openInBrowser(address);
        if (!server.browserFile.empty()) {
            server.browserTimer.expires_after(browserFileTime);
            server.browserTimer.async_wait([&server](const boost::system::error_code& timerError) {
                if (timerError)
                    return;
                removeBrowserFile(server.browserFile);
                server.browserFile.clear();
            });
        }
    }

    // A handler that throws (out of memory, say) has closed its connection
    // or lost it; the others go on.
    for (;;) {
        try {
            context.run();
            break;
        } catch (const std::exception&) {
        }
    }
    accepting.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!server.workers.stop(stopGrace)) {
        // Only a block or answer still being made holds a worker here. The
        // viewer writes no file and has nothing to finish: the process ends
        // without waiting for it.
        out.flush();
        errors.flush();
        std::_Exit(0);
    }
    return 0;
}
