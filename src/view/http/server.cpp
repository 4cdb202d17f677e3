#include "view/http/server.hpp"

#include "view/http/state.hpp"
#include "system/system.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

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

// Accepts connections with blocking calls until the server stops, which
// shuts the listening socket, and hands them to the I/O thread. (Asio's
// asynchronous accept would need Windows' extension functions, from a
// library of its own.)
void acceptConnections(Server& server, tcp::acceptor& acceptor, std::atomic<bool>& stopping)
{
    while (!stopping) {
        // The I/O thread admits them as they come; a flood of connections
        // waits here rather than in memory.
        if (server.admissionsWaiting.load() > server.settings.maxAdmissionsWaiting) {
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
                    admit(server, std::move(*socket));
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


// Listens on 127.0.0.1:port; an empty text, or why it cannot.
std::string listenOnLoopback(tcp::acceptor& acceptor, unsigned short port)
{
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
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
    return error ? error.message() : std::string();
}

// Opens the address in the browser; the file that leads it there goes
// after a while, or when the server stops.
void openBrowser(Server& server, const std::string& address)
{
    server.browserFile = openInBrowser(address);
    if (server.browserFile.empty())
        return;
    server.browserTimer.expires_after(server.settings.browserFileTime);
    server.browserTimer.async_wait([&server](const boost::system::error_code& timerError) {
        if (timerError)
            return;
        removeBrowserFile(server.browserFile);
        server.browserFile.clear();
    });
}

void stopOnSignals(net::signal_set& signals)
{
    signals.add(SIGINT);
    signals.add(SIGTERM);
#ifdef SIGHUP
    signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
    signals.add(SIGBREAK);
#endif
}

// A handler that throws (out of memory, say) has closed its connection or
// lost it; the others go on.
void runUntilStopped(net::io_context& context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception&) {
        }
    }
}

// Draws the token and listens; false after reporting why it cannot.
bool startListening(Server& server, tcp::acceptor& acceptor, Listening& listened, std::ostream& errors)
{
    std::vector<unsigned char> secret(server.settings.tokenBytes);
    if (!systemRandomBytes(secret.data(), secret.size())) {
        errors << "citsconv-view: Can't draw a token from the system's random source" << std::endl;
        return false;
    }
    listened.token = hexText(secret.data(), secret.size());
    server.rules.token = listened.token;
    const std::string failure = listenOnLoopback(acceptor, server.settings.port);
    if (!failure.empty()) {
        errors << "citsconv-view: Can't listen on 127.0.0.1:" << server.settings.port << ": " << failure << std::endl;
        return false;
    }
    listened.port = acceptor.local_endpoint().port();
    const std::string portText = std::to_string(listened.port);
    server.rules.hosts = {"127.0.0.1:" + portText, "localhost:" + portText};
    listened.address = "http://127.0.0.1:" + portText + "/?token=" + listened.token;
    return true;
}

}  // namespace

int serveHttp(const HttpSettings& settings, Handler handler, const std::function<void(const Listening&)>& listening,
              std::ostream& out, std::ostream& errors)
{
    net::io_context context;
    Server server(context, settings, std::move(handler));
    tcp::acceptor acceptor(context);
    Listening listened;
    if (!startListening(server, acceptor, listened, errors))
        return 1;
    if (server.workers.start(settings.workerCount, settings.smallWorkers) == 0) {
        errors << "citsconv-view: Can't start a thread" << std::endl;
        return 1;
    }
    std::atomic<bool> acceptStopping{false};
    std::thread accepting;
    try {
        accepting = std::thread(acceptConnections, std::ref(server), std::ref(acceptor), std::ref(acceptStopping));
    } catch (const std::system_error&) {
        errors << "citsconv-view: Can't start a thread" << std::endl;
        server.workers.stop(settings.stopGrace);
        return 1;
    }

    // The I/O thread runs until the stop, whatever it has to do meanwhile:
    // connections are accepted on a thread of their own.
    auto running = net::make_work_guard(context);
    std::optional<net::signal_set> signals;
    const auto stop = [&] {
        running.reset();
        acceptStopping = true;
        stopListening(acceptor);
        if (signals) {
            boost::system::error_code ignored;
            signals->cancel(ignored);
        }
        stopServer(server);
    };
    if (settings.stopOnSignals) {
        signals.emplace(context);
        stopOnSignals(*signals);
        signals->async_wait([&stop](const boost::system::error_code& error, int) {
            if (!error)
                stop();
        });
    }

    listened.stop = [&context, &stop] { net::post(context, stop); };
    listening(listened);
    if (settings.openBrowser)
        openBrowser(server, listened.address);

    runUntilStopped(context);
    accepting.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!server.workers.stop(settings.stopGrace)) {
        // Only a block or answer still being made holds a worker here. The
        // viewer writes no file and has nothing to finish: the process ends
        // without waiting for it.
        out.flush();
        errors.flush();
        std::_Exit(0);
    }
    return 0;
}
