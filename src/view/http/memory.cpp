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
Connection* stalledAnswer(const Server& server, Clock::time_point now, Clock::time_point& firstStall)
{
    const Clock::duration stalledAfter = server.settings.stalledAfter;
    Connection* stalled = nullptr;
    firstStall = Clock::time_point::max();
    for (const std::shared_ptr<Connection>& held : server.connections) {
        if (held->phase != Connection::Phase::writing || held->reserved == 0)
            continue;
        if (held->waitingSince + stalledAfter <= now &&
            (stalled == nullptr || held->waitingSince < stalled->waitingSince))
            stalled = held.get();
        firstStall = std::min(firstStall, held->waitingSince + stalledAfter);
    }
    return stalled;
}

// Room for `wanted` bytes more, by closing a stalled answer where one must
// give way; false when the piece must wait (until `firstStall`, where one
// holds memory).
bool makeRoom(Server& server, std::uint64_t wanted)
{
    AnswerMemory& memory = server.memory;
    while (memory.held > 0 && memory.held + wanted > server.settings.answerMemory) {
        Clock::time_point firstStall;
        Connection* stalled = stalledAnswer(server, Clock::now(), firstStall);
        if (stalled == nullptr) {
            if (firstStall != Clock::time_point::max()) {
                memory.timer.expires_at(firstStall);
                memory.timer.async_wait([&server](const boost::system::error_code& error) {
                    if (!error && !server.stopping)
                        grantMemory(server);
                });
            }
            return false;
        }
        stalled->close();
    }
    return true;
}

// Grants the connections waiting for memory theirs in turn, while it lasts.
void grantMemory(Server& server)
{
    AnswerMemory& memory = server.memory;
    while (!memory.waits.empty()) {
        const std::shared_ptr<Connection> connection = memory.waits.front().lock();
        if (!connection || connection->phase == Connection::Phase::closed) {
            memory.waits.pop_front();
            continue;
        }
        const std::uint64_t wanted = connection->answerPieceBytes();
        if (!makeRoom(server, wanted))
            return;
        memory.waits.pop_front();
        memory.held += wanted;
        connection->reserved = wanted;
        try {
            connection->makePiece();
        } catch (const std::exception&) {
            connection->close();
        }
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
    connection.reserved = 0;
    if (!server.memory.waits.empty())
        boost::asio::post(server.context, [&server] { grantMemory(server); });
}
