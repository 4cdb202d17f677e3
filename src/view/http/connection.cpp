#include "view/http/connection.hpp"

#include "view/http/memory.hpp"
#include "view/http/state.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <sstream>
#include <thread>

namespace {

// Sent with every answer: nothing but the page's own files runs or loads,
// the page is framed nowhere, and the token in its address goes nowhere.
const char* const contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

}  // namespace

void afterThisPiece(std::function<void()> job)
{
    if (deferredJobs != nullptr)
        deferredJobs->push_back(std::move(job));
}

Connection::Connection(Server& server, tcp::socket socket)
    : server_(server), stream_(std::move(socket)),
      buffer_(server.settings.requestHeaderLimit + server.settings.readBytes)
{
}

// Ends the connection at once.
void Connection::close()
{
    if (phase == Phase::closed)
        return;
    const std::shared_ptr<Connection> self = shared_from_this();
    phase = Phase::closed;
    cancel_.cancel();
    afterWatching_ = nullptr;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    server_.pieces.give(std::move(piece_));
    piece_ = Piece();
    pieceSize_ = 0;
    releaseMemory(server_, *this);
    forget(server_, *this);
}

// Memory for the next piece was granted: it is made by a worker.
void Connection::makePiece()
{
    if (phase == Phase::closed)
        return;
    const std::shared_ptr<Connection> self = shared_from_this();
    net::io_context& context = server_.context;
    PiecePool& pool = server_.pieces;
    const std::uint64_t at = made_;
    const auto room = static_cast<std::size_t>(answer_.pieceBytes);
    auto make = answer_.make;
    const Cancel cancel = cancel_;
    server_.workers.submit(small, [self, &context, &pool, make, at, room, cancel] {
        auto piece = std::make_shared<Piece>();
        auto later = std::make_shared<std::vector<std::function<void()>>>();
        std::uint64_t made = 0;
        std::string failure;
        bool outOfMemory = false;
        deferredJobs = later.get();
        try {
            if (cancel.cancelled()) {
                failure = "Client gone";
            } else {
                *piece = pool.take(room);
                failure = make(at, piece->bytes.get(), made);
            }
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

void Connection::guarded(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception&) {
        // Out of memory, most likely: this connection ends, the server
        // carries on.
        close();
    }
}

void Connection::waitForRequest(bool keptAlive)
{
    phase = Phase::reading;
    waitingSince = Clock::now();
    headerBytes_ = 0;
    reader_.emplace();
    reader_->header_limit(server_.settings.requestHeaderLimit);
    reader_->eager(false);
    if (buffer_.size() == 0)
        buffer_.shrink_to_fit();
    // A kept-alive connection may wait long for its next request; once
    // its first byte is in, or on a new connection, the header must be
    // complete by a fixed time.
    firstByte_ = buffer_.size() > 0 || !keptAlive;
    deadline_ = Clock::now() + (firstByte_ ? std::chrono::duration_cast<Clock::duration>(server_.settings.headerTimeout)
                                           : std::chrono::duration_cast<Clock::duration>(server_.settings.idleTimeout));
    if (buffer_.size() > 0)
        parse();
    else
        read();
}

void Connection::read()
{
    stream_.expires_at(deadline_);
    const std::shared_ptr<Connection> self = shared_from_this();
    stream_.async_read_some(buffer_.prepare(server_.settings.readBytes), [self](beast::error_code error, std::size_t bytes) {
        self->guarded([&] { self->onRead(error, bytes); });
    });
}

void Connection::onRead(beast::error_code error, std::size_t bytes)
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
        deadline_ = Clock::now() + server_.settings.headerTimeout;
    }
    parse();
}

void Connection::parse()
{
    beast::error_code error;
    const std::size_t used = reader_->put(buffer_.data(), error);
    buffer_.consume(used);
    headerBytes_ += used;
    // Beast applies its header limit to the bytes not yet parsed: the
    // whole header is counted here.
    if (error == http::error::header_limit ||
        (!reader_->is_header_done() && headerBytes_ + buffer_.size() >= server_.settings.requestHeaderLimit)) {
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

void Connection::refuse(unsigned status, const std::string& reason)
{
    keepAlive_ = false;
    head_ = false;
    version_ = 11;
    send(textAnswer(status, reason));
}

void Connection::request()
{
    RequestHead& head = reader_->head;
    const auto length = reader_->content_length();
    head.body = reader_->chunked() || (length && *length > 0);
    version_ = reader_->version;
    head_ = reader_->isHead;
    keepAlive_ = reader_->keep_alive() && !server_.stopping;
    const Handler& handler = server_.handler;
    const Access access =
        decideAccess(head, server_.rules, [&handler](const std::string& path) { return handler.route(path).needsToken; });
    if (access.status != 0) {
        if (access.close)
            keepAlive_ = false;
        send(textAnswer(access.status, access.reason));
        return;
    }
    cancel_ = Cancel();
    const Route route = handler.route(access.path);
    small = route.small;
    if (route.onIoThread) {
        send(handler.plan(access.path, access.query, cancel_));
        return;
    }
    planOnWorker(access.path, access.query);
}

void Connection::planOnWorker(const std::string& path, const std::string& query)
{
    phase = Phase::working;
    stream_.expires_never();
    watch();
    const std::shared_ptr<Connection> self = shared_from_this();
    net::io_context& context = server_.context;
    const Handler& handler = server_.handler;
    const Cancel cancel = cancel_;
    server_.workers.submit(small, [self, &context, &handler, path, query, cancel] {
        auto planned = std::make_shared<Answer>();
        try {
            if (!cancel.cancelled())
                *planned = handler.plan(path, query, cancel);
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
void Connection::send(Answer answer)
{
    if (phase == Phase::closed)
        return;
    answer_ = std::move(answer);
    made_ = 0;
    headerSent_ = false;
    if (answer_.make && !(head_ && answer_.length != unknownLength)) {
        phase = Phase::working;
        requestMemory(server_, shared_from_this());
        return;
    }
    const std::uint64_t length = answer_.make ? answer_.length : answer_.body.size();
    header_ = responseHeader(length);
    headerSent_ = true;
    text_ = head_ ? std::string() : std::move(answer_.body);
    made_ = length;
    startWriting();
}

void Connection::pieceMade(Piece& piece, std::size_t size, const std::string& failure, bool outOfMemory)
{
    guarded([&] {
        if (phase == Phase::closed) {
            server_.pieces.give(std::move(piece));
            return;
        }
        if (!failure.empty() || outOfMemory) {
            server_.pieces.give(std::move(piece));
            releaseMemory(server_, *this);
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
            releaseMemory(server_, *this);
            made_ = answer_.length;
        } else {
            piece_ = std::move(piece);
            pieceSize_ = size;
        }
        startWriting();
    });
}

std::string Connection::responseHeader(std::uint64_t length) const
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

void Connection::startWriting()
{
    phase = Phase::writing;
    waitingSince = Clock::now();
    written_ = 0;
    write();
}

// Writes what the socket takes; every byte taken is progress, and a
// client that takes none for writeTimeout loses its answer.
void Connection::write()
{
    std::array<net::const_buffer, 3> buffers = {net::buffer(header_), net::buffer(text_),
                                                net::buffer(piece_.bytes.get(), pieceSize_)};
    std::size_t skip = written_;
    for (net::const_buffer& buffer : buffers) {
        const std::size_t skipped = std::min(skip, buffer.size());
        buffer += skipped;
        skip -= skipped;
    }
    stream_.expires_after(server_.settings.writeTimeout);
    const std::shared_ptr<Connection> self = shared_from_this();
    stream_.async_write_some(buffers, [self](beast::error_code error, std::size_t bytes) {
        self->guarded([&] { self->onWritten(error, bytes); });
    });
}

void Connection::onWritten(beast::error_code error, std::size_t bytes)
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
    releaseMemory(server_, *this);
    for (std::function<void()>& job : later_)
        server_.workers.submitBackground(std::move(job));
    later_.clear();
    if (answer_.make && made_ < answer_.length) {
        phase = Phase::working;
        requestMemory(server_, shared_from_this());
        return;
    }
    answer_ = Answer();
    afterWatching([this] {
        if (keepAlive_)
            waitForRequest(true);
        else
            linger();
    });
}

void Connection::watch()
{
    // A client that sends much while its answer is under way is read no
    // further until it is out (and no longer watched).
    if (watching_ || buffer_.size() + server_.settings.readBytes > buffer_.max_size())
        return;
    watching_ = true;
    const std::shared_ptr<Connection> self = shared_from_this();
    stream_.async_read_some(buffer_.prepare(server_.settings.readBytes), [self](beast::error_code error, std::size_t bytes) {
        self->guarded([&] { self->onWatched(error, bytes); });
    });
}

void Connection::onWatched(beast::error_code error, std::size_t bytes)
{
    watching_ = false;
    if (phase == Phase::closed)
        return;
    buffer_.commit(bytes);
    if (afterWatching_) {
        std::function<void()> next = std::move(afterWatching_);
        afterWatching_ = nullptr;
        next();
        return;
    }
    // The end of what the client sends, a reset, or a socket closed by a
    // write's deadline: the client has gone, and so has the answer's work.
    if (error) {
        close();
        return;
    }
    watch();
}

void Connection::afterWatching(std::function<void()> next)
{
    if (!watching_) {
        next();
        return;
    }
    afterWatching_ = std::move(next);
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
}

// Ends the connection once the answer is out: the end of what this
// side sends, then what the client still sends read and dropped, a
// little and briefly, then the socket closed.
void Connection::linger()
{
    phase = Phase::reading;
    waitingSince = Clock::now();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    stream_.expires_after(server_.settings.lingerTime);
    drain();
}

void Connection::drain()
{
    buffer_.clear();
    const std::shared_ptr<Connection> self = shared_from_this();
    stream_.async_read_some(buffer_.prepare(server_.settings.readBytes), [self](beast::error_code error, std::size_t bytes) {
        self->guarded([&] {
            self->lingered_ += bytes;
            if (error || self->lingered_ >= self->server_.settings.lingerBytes || self->phase == Phase::closed)
                self->close();
            else
                self->drain();
        });
    });
}
