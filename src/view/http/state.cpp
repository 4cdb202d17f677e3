#include "view/http/state.hpp"

#include "view/http/connection.hpp"
#include "system/system.hpp"

#include <algorithm>

namespace {

// The connection that has waited longest on its client; one whose answer
// is being made does not count. None when every one is at work.
Connection* longestWaiting(const Server& server)
{
    Connection* longest = nullptr;
    for (const std::shared_ptr<Connection>& connection : server.connections)
        if ((connection->phase == Connection::Phase::reading || connection->phase == Connection::Phase::writing) &&
            (longest == nullptr || connection->waitingSince < longest->waitingSince))
            longest = connection.get();
    return longest;
}

}  // namespace

void admit(Server& server, tcp::socket socket)
{
    boost::system::error_code ignored;
    if (server.stopping) {
        socket.close(ignored);
        return;
    }
    // Answers go out as soon as they are written: without this a small
    // answer after its header would wait for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::send_buffer_size(server.settings.socketSendBytes), ignored);
    if (server.connections.size() >= server.settings.maxConnections) {
        Connection* longest = longestWaiting(server);
        if (longest == nullptr) {
            socket.close(ignored);
            return;
        }
        longest->close();
    }
    const auto connection = std::make_shared<Connection>(server, std::move(socket));
    server.connections.push_back(connection);
    connection->start();
}

void forget(Server& server, Connection& connection)
{
    const auto found = std::find_if(server.connections.begin(), server.connections.end(),
                                    [&connection](const std::shared_ptr<Connection>& held) { return held.get() == &connection; });
    if (found != server.connections.end())
        server.connections.erase(found);
}

void stopServer(Server& server)
{
    server.stopping = true;
    boost::system::error_code ignored;
    server.memory.timer.cancel(ignored);
    server.browserTimer.cancel(ignored);
    removeBrowserFile(server.browserFile);
    server.browserFile.clear();
    server.memory.waits.clear();
    const std::vector<std::shared_ptr<Connection>> open = server.connections;
    for (const std::shared_ptr<Connection>& connection : open)
        connection->close();
}
