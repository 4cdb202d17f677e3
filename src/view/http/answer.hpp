#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The length of a body that is known only once made.
constexpr std::uint64_t unknownLength = ~std::uint64_t{0};

// Whether the client of an answer has gone, as the context of a request in
// Go: the server sets it when the connection ends (closed or reset by the
// client, or dropped by the server's bounds), and the work that plans and
// makes the answer reads it between small steps and stops, so that no
// worker makes an answer for nobody. Copies share one flag.
class Cancel {
public:
    Cancel() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    bool cancelled() const { return flag_->load(std::memory_order_relaxed); }
    void cancel() const { flag_->store(true, std::memory_order_relaxed); }
    // For what polls a flag of its own kind (an output that fails once set).
    const std::atomic<bool>* flag() const { return flag_.get(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// What the server sends for a request, before the HTTP framing: a status,
// headers of its own, and a body: `body` as it stands, or else made by
// `make`, off the server's I/O thread and piece by piece, so that the
// memory an answer holds while its client reads it is one piece.
// make(at, into, made) writes the body's bytes from byte `at` on into
// `into`, which has room for pieceBytes of them, sets `made` to their count
// (at least one while any remain; `at` is where the pieces made before
// end), and returns an empty text, or the reason why they cannot be made
// (after the first piece, the connection can only be cut). `length` is the
// body's length, or unknownLength when the first piece is the whole body.
struct Answer {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<std::string(std::uint64_t at, char* into, std::uint64_t& made)> make;
    std::uint64_t length = 0;
    std::uint64_t pieceBytes = 0;
};

// A body of one line.
Answer textAnswer(unsigned status, const std::string& line);

// The answer with every piece made, one after the other, into its body:
// for small data sets and tests. A piece that fails makes it a 500 with
// the reason.
Answer madeWhole(Answer answer);

// Runs `job` off the I/O thread once the piece being made on this thread
// has gone to its client (a block made ahead, whose pass should not slow
// the answer that led to it). Outside a piece made by a server the job is
// dropped.
void afterThisPiece(std::function<void()> job);
