#include "view/http/memory.hpp"

#include "view/http/connection.hpp"
#include "view/http/state.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>

namespace {

void grantMemory(Server& server);

// Of the answers holding memory, the one whose client has taken nothing
// for the longest, once stalled; else none, and `firstStall` is when the
// first of them will have stalled (max when none holds any).
// Only long answers where `onlyLong`.
Connection* stalledAnswer(const Server& server, Clock::time_point now, bool onlyLong, Clock::time_point& firstStall)
{
    const Clock::duration stalledAfter = server.settings.stalledAfter;
    Connection* stalled = nullptr;
    firstStall = Clock::time_point::max();
    for (const std::shared_ptr<Connection>& held : server.connections) {
        if (held->phase != Connection::Phase::writing || held->reserved == 0 || (onlyLong && held->small))
            continue;
        if (held->waitingSince + stalledAfter <= now &&
            (stalled == nullptr || held->waitingSince < stalled->waitingSince))
            stalled = held.get();
        firstStall = std::min(firstStall, held->waitingSince + stalledAfter);
    }
    return stalled;
}

// Whether `wanted` bytes more fit: in the whole, and for a long answer in
// its lane. A piece larger than its bound is let through when it would be
// alone.
bool overAll(const Server& server, std::uint64_t wanted)
{
    const AnswerMemory& memory = server.memory;
    return memory.held > 0 && memory.held + wanted > server.settings.answerMemory;
}

bool overLongLane(const Server& server, std::uint64_t wanted)
{
    const AnswerMemory& memory = server.memory;
    const std::uint64_t lane =
        server.settings.answerMemory - std::min(server.settings.smallAnswerMemory, server.settings.answerMemory);
    return memory.heldLong > 0 && memory.heldLong + wanted > lane;
}

// Room for `wanted` bytes more, by closing a stalled answer where one must
// give way; false when the piece must wait (until `firstStall`, where one
// holds memory).
bool makeRoom(Server& server, std::uint64_t wanted, bool small, Clock::time_point& firstStall)
{
    for (;;) {
        const bool lane = !small && overLongLane(server, wanted);
        if (!lane && !overAll(server, wanted))
            return true;
        Connection* stalled = stalledAnswer(server, Clock::now(), lane, firstStall);
        if (stalled == nullptr)
            return false;
        stalled->close();
    }
}

// Grants the connections waiting for memory theirs in turn, in each lane,
// while it lasts.
void grantMemory(Server& server)
{
    AnswerMemory& memory = server.memory;
    bool smallWaits = false;
    bool longWaits = false;
    Clock::time_point firstStall = Clock::time_point::max();
    for (auto at = memory.waits.begin(); at != memory.waits.end();) {
        const std::shared_ptr<Connection> connection = at->lock();
        if (!connection || connection->phase == Connection::Phase::closed) {
            at = memory.waits.erase(at);
            continue;
        }
        bool& waits = connection->small ? smallWaits : longWaits;
        const std::uint64_t wanted = connection->answerPieceBytes();
        Clock::time_point stall = Clock::time_point::max();
        if (waits || !makeRoom(server, wanted, connection->small, stall)) {
            waits = true;
            firstStall = std::min(firstStall, stall);
            ++at;
            continue;
        }
        at = memory.waits.erase(at);
        memory.held += wanted;
        if (!connection->small)
            memory.heldLong += wanted;
        connection->reserved = wanted;
        try {
            connection->makePiece();
        } catch (const std::exception&) {
            connection->close();
        }
    }
    if (firstStall != Clock::time_point::max()) {
        memory.timer.expires_at(firstStall);
        memory.timer.async_wait([&server](const boost::system::error_code& error) {
            if (!error && !server.stopping)
                grantMemory(server);
        });
    }
}

}  // namespace

void requestMemory(Server& server, const std::shared_ptr<Connection>& connection)
{
    server.memory.waits.push_back(connection);
    grantMemory(server);
}

void releaseMemory(Server& server, Connection& connection)
{
    if (connection.reserved == 0)
        return;
    server.memory.held -= connection.reserved;
    if (!connection.small)
        server.memory.heldLong -= connection.reserved;
    connection.reserved = 0;
    if (!server.memory.waits.empty())
        boost::asio::post(server.context, [&server] { grantMemory(server); });
}
