#pragma once

#include "view/http/answer.hpp"
#include "view/http/piece_pool.hpp"
#include "view/http/request_reader.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Server;

// One client's connection: its requests read one at a time, each answered
// before the next is read.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class Phase { reading, working, writing, closed };

    Connection(Server& server, tcp::socket socket);

    // What the server's choices go by: what the connection does, and since
    // when it has waited on its client (for a request, or to take a piece).
    Phase phase = Phase::reading;
    Clock::time_point waitingSince = Clock::now();
    std::uint64_t reserved = 0;  // memory granted for the piece under way
    bool small = false;          // the answer under way is of a small route

    void start() { waitForRequest(false); }

    // The memory that the next piece of the answer takes.
    std::uint64_t answerPieceBytes() const { return answer_.pieceBytes; }

    // Ends the connection at once.
    void close();

    // Memory for the next piece was granted: it is made by a worker.
    void makePiece();

private:
    void guarded(const std::function<void()>& step);

    void waitForRequest(bool keptAlive);

    void read();

    void onRead(beast::error_code error, std::size_t bytes);

    void parse();

    void refuse(unsigned status, const std::string& reason);

    void request();

    // Plans the answer on a worker, then sends it from the I/O thread.
    void planOnWorker(const std::string& path, const std::string& query);

    // While an answer is planned, made and sent, a read stays pending on
    // the socket: the end of the connection (the client closed or reset
    // it) is seen at once and ends the answer's work. What a client sends
    // meanwhile (its next request) is kept for later.
    void watch();

    void onWatched(beast::error_code error, std::size_t bytes);

    // Once the answer is out: the watching read ends, then `next`.
    void afterWatching(std::function<void()> next);

    // Sends the answer: at once when its body is at hand, else piece by
    // piece as workers make them, each once memory for it is granted.
    void send(Answer answer);

    void pieceMade(Piece& piece, std::size_t size, const std::string& failure, bool outOfMemory);

    std::string responseHeader(std::uint64_t length) const;

    void startWriting();

    // Writes what the socket takes; every byte taken is progress, and a
    // client that takes none for the write timeout loses its answer.
    void write();

    void onWritten(beast::error_code error, std::size_t bytes);

    // Ends the connection once the answer is out: the end of what this
    // side sends, then what the client still sends read and dropped, a
    // little and briefly, then the socket closed.
    void linger();

    void drain();

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<RequestReader> reader_;
    std::size_t headerBytes_ = 0;
    bool firstByte_ = false;  // the header's deadline runs
    Clock::time_point deadline_;

    // The answer under way.
    Answer answer_;
    Cancel cancel_;  // set when the connection ends
    bool watching_ = false;
    std::function<void()> afterWatching_;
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
