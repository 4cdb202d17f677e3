#pragma once

#include "view/http/access.hpp"
#include "view/http/handler.hpp"
#include "view/http/memory.hpp"
#include "view/http/piece_pool.hpp"
#include "view/http/settings.hpp"
#include "view/http/workers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class Connection;

// What the connections of one server share. Used on its I/O thread, but
// for the workers, the pool of pieces and the count of admissions.
struct Server {
    Server(boost::asio::io_context& context_, const HttpSettings& settings_, Handler handler_)
        : context(context_), settings(settings_), handler(std::move(handler_)), pieces(settings_.answerMemory),
          memory(context_), browserTimer(context_)
    {
    }

    boost::asio::io_context& context;
    const HttpSettings settings;
    const Handler handler;
    AccessRules rules;
    Workers workers;
    PiecePool pieces;
    std::vector<std::shared_ptr<Connection>> connections;
    bool stopping = false;
    AnswerMemory memory;

    std::atomic<int> admissionsWaiting{0};
    boost::asio::steady_timer browserTimer;
    std::string browserFile;
};

// Takes a connection accepted, making room for it where the server holds
// as many as it may.
void admit(Server& server, boost::asio::ip::tcp::socket socket);

// The connection is closed: the server holds it no longer.
void forget(Server& server, Connection& connection);

// Closes every connection and takes no more.
void stopServer(Server& server);
