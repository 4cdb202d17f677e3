#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <memory>

class Connection;
struct Server;

// The memory of the pieces of answers held for their clients, at most the
// settings' answerMemory, and the connections whose next piece waits for
// some. When a piece would go beyond it, the answer whose client has taken
// nothing for the longest, and for at least stalledAfter, gives way: a
// client that has stopped reading never keeps one that reads waiting.
// The answers of small routes and the others wait in two lanes, the others
// within answerMemory less smallAnswerMemory, so that a small answer never
// waits for the memory that long ones hold while they are made.
struct AnswerMemory {
    explicit AnswerMemory(boost::asio::io_context& context) : timer(context) {}

    std::uint64_t held = 0;
    std::uint64_t heldLong = 0;  // of held, by the answers of routes not small
    std::deque<std::weak_ptr<Connection>> waits;
    boost::asio::steady_timer timer;  // until the first answer held would stall
};

// Asks for the memory of the connection's next piece, which is made once
// it is granted.
void requestMemory(Server& server, const std::shared_ptr<Connection>& connection);

// Gives back the memory of the connection's piece, which has gone to its
// client or will not.
void releaseMemory(Server& server, Connection& connection);
