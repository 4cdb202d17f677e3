#include "view/server.hpp"

#include "view/system.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Connections served at once, and so workers at most; beyond this many,
// new ones are closed at once.
constexpr std::size_t maxConnections = 64;
constexpr std::size_t tokenBytes = 32;
constexpr std::size_t requestHeaderLimit = 16 * 1024;
// How long a stop waits for clients to let go of their connections.
constexpr std::chrono::seconds stopGrace{2};

// Sent with every answer: nothing but the page's own files runs or loads,
// the page is framed nowhere, and the token in its address goes nowhere.
const char* const contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Server {
    ViewDataSet dataSet;
    ImageCache cache;
    std::string token;
    // The address given to the browser carries a token of its own that
    // works once: the browser's command line, which other users of the
    // computer can see, is useless after the page has loaded.
    std::string browserToken;
    bool browserTokenUsed = false;
    std::string cookieName;
    std::vector<std::string> hosts;  // the Host values that reach this server

    // Connections are served by worker threads, each one connection at a
    // time with blocking calls, so that a slow image keeps no other client
    // waiting. A worker is started only when every worker is busy, and
    // stays for the next connection.
    std::mutex mutex;
    std::condition_variable work;                         // a connection waits, or the server stops
    std::deque<std::unique_ptr<tcp::socket>> waiting;     // accepted, not yet taken by a worker
    std::set<tcp::socket*> connections;                   // being served
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    std::size_t endedWorkers = 0;
    std::condition_variable workerEnded;
    bool stopping = false;
};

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

// Compares in time independent of where the texts differ.
bool sameSecret(const std::string& given, const std::string& secret)
{
    if (given.size() != secret.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference = static_cast<unsigned char>(difference | (given[i] ^ secret[i]));
    return difference == 0;
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// The value of cookie `name` among the request's cookies.
bool cookieValue(const std::string& cookies, const std::string& name, std::string& value)
{
    std::size_t start = 0;
    while (start < cookies.size()) {
        const std::size_t end = std::min(cookies.find(';', start), cookies.size());
        std::size_t first = cookies.find_first_not_of(' ', start);
        if (first < end && cookies.compare(first, name.size() + 1, name + "=") == 0) {
            value = cookies.substr(first + name.size() + 1, end - first - name.size() - 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Writes to the socket through a buffer, for bodies written as they are made.
class SocketOutput : public std::streambuf {
public:
    explicit SocketOutput(tcp::socket& socket) : socket_(socket), buffer_(64 * 1024)
    {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!send())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return send() ? 0 : -1; }

private:
    bool send()
    {
        boost::system::error_code error;
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        net::write(socket_, net::buffer(pbase(), size), error);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return !error;
    }

    tcp::socket& socket_;
    std::vector<char> buffer_;
};

// Sends the answer; false when the connection can only be closed.
bool sendAnswer(tcp::socket& socket, const ViewAnswer& answer, unsigned version, bool keepAlive, bool head,
                const std::string& setCookie)
{
    http::response<http::empty_body> response{static_cast<http::status>(answer.status), version};
    response.set(http::field::content_type, answer.contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Content-Security-Policy", contentSecurityPolicy);
    response.set("Referrer-Policy", "no-referrer");
    if (answer.status == 405)
        response.set(http::field::allow, "GET, HEAD");
    if (!setCookie.empty())
        response.set(http::field::set_cookie, setCookie);
    for (const auto& header : answer.headers)
        response.set(header.first, header.second);
    response.content_length(answer.write ? answer.length : answer.body.size() + answer.image.size);
    response.keep_alive(keepAlive);

    boost::system::error_code error;
    http::response_serializer<http::empty_body> serializer{response};
    http::write_header(socket, serializer, error);
    if (error)
        return false;
    if (head)
        return true;
    if (!answer.write) {
        const std::vector<net::const_buffer> body = {
            net::buffer(answer.body),
            net::buffer(answer.image.block ? answer.image.block->data() + answer.image.offset : nullptr,
                        answer.image.size)};
        net::write(socket, body, error);
        return !error;
    }
    SocketOutput buffer(socket);
    std::ostream body(&buffer);
    return answer.write(body) && body.flush();
}

ViewAnswer refusal(unsigned status, const std::string& reason)
{
    ViewAnswer answer;
    answer.status = status;
    answer.body = reason + "\n";
    return answer;
}

bool firstUseOfBrowserToken(Server& server, const std::string& given)
{
    const std::lock_guard<std::mutex> lock(server.mutex);
    if (server.browserToken.empty() || server.browserTokenUsed || !sameSecret(given, server.browserToken))
        return false;
    server.browserTokenUsed = true;
    return true;
}

void serveConnection(Server& server, tcp::socket& socket)
{
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(requestHeaderLimit);
        parser.body_limit(requestHeaderLimit);
        boost::system::error_code error;
        http::read(socket, buffer, parser, error);
        if (error == http::error::end_of_stream || error == net::error::eof ||
            error == http::error::partial_message)
            return;
        if (error) {
            if (error.category() == http::make_error_code(http::error::bad_target).category())
                sendAnswer(socket, refusal(400, "Bad request: " + error.message()), 11, false, false, "");
            return;
        }
        const http::request<http::string_body>& request = parser.get();
        const bool keepAlive = request.keep_alive();
        const bool head = request.method() == http::verb::head;
        const std::string target(request.target());
        const std::size_t mark = target.find('?');
        const std::string path = target.substr(0, mark);
        const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);

        ViewAnswer answer;
        std::string setCookie;
        const std::string host = lowerCase(std::string(request[http::field::host]));
        const bool hostKnown = std::find(server.hosts.begin(), server.hosts.end(), host) != server.hosts.end();
        std::string given;
        const bool tokenGiven = queryValue(query, "token", given);
        const bool byQuery = hostKnown && tokenGiven &&
                             (sameSecret(given, server.token) || firstUseOfBrowserToken(server, given));
        const bool byCookie = cookieValue(std::string(request[http::field::cookie]), server.cookieName, given) &&
                              sameSecret(given, server.token);
        if (!hostKnown)
            answer = refusal(403, "Forbidden: not a host of this server");
        else if (!byQuery && !byCookie)
            answer = refusal(403, tokenGiven ? "Forbidden: wrong token" : "Forbidden: no token");
        else if (byQuery)
            setCookie = server.cookieName + "=" + server.token + "; Path=/; HttpOnly; SameSite=Strict";
        if (answer.status == 200) {
            if (request.method() != http::verb::get && !head)
                answer = refusal(405, "Method not allowed");
            else if (path.empty() || path[0] != '/')
                answer = refusal(400, "Bad request: the target is no path");
            else
                answer = answerRequest(server.dataSet, server.cache, path, query);
        }
        if (!sendAnswer(socket, answer, request.version(), keepAlive, head, setCookie) || !keepAlive)
            return;
    }
}

void serveConnections(Server& server)
{
    for (;;) {
        std::unique_ptr<tcp::socket> connection;
        {
            std::unique_lock<std::mutex> lock(server.mutex);
            ++server.idleWorkers;
            server.work.wait(lock, [&server] { return server.stopping || !server.waiting.empty(); });
            --server.idleWorkers;
            if (server.stopping) {
                ++server.endedWorkers;
                server.workerEnded.notify_all();
                return;
            }
            connection = std::move(server.waiting.front());
            server.waiting.pop_front();
            server.connections.insert(connection.get());
        }
        serveConnection(server, *connection);
        {
            const std::lock_guard<std::mutex> lock(server.mutex);
            server.connections.erase(connection.get());
        }
        boost::system::error_code ignored;
        connection->shutdown(tcp::socket::shutdown_both, ignored);
        connection->close(ignored);
    }
}

void startConnection(Server& server, tcp::socket socket)
{
    // Answers go out as soon as they are written: without this a small
    // answer after its header would wait for the client's delayed ACK.
    boost::system::error_code optionError;
    socket.set_option(tcp::no_delay(true), optionError);
    const std::lock_guard<std::mutex> lock(server.mutex);
    if (server.stopping || server.connections.size() + server.waiting.size() >= maxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    server.waiting.push_back(std::make_unique<tcp::socket>(std::move(socket)));
    if (server.idleWorkers < server.waiting.size() && server.workers.size() < maxConnections)
        server.workers.emplace_back(serveConnections, std::ref(server));
    server.work.notify_one();
}

// Accepts connections with blocking calls until the server stops, which
// shuts the listening socket: Asio's asynchronous accept would need its
// own socket functions on Windows and serves no purpose here.
void acceptConnections(Server& server, tcp::acceptor& acceptor, net::io_context& context)
{
    for (;;) {
        tcp::socket socket(context);
        boost::system::error_code error;
        acceptor.accept(socket, error);
        if (!error) {
            startConnection(server, std::move(socket));
            continue;
        }
        {
            const std::lock_guard<std::mutex> lock(server.mutex);
            if (server.stopping)
                return;
        }
        // Out of descriptors, say: a moment for connections to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// Ends every connection: a worker waiting for a request or writing an
// answer sees its socket shut, and every worker returns. Once they have,
// no socket is left. On Linux the shutdown wakes a blocked read at once;
// Winsock sends the client the end of the connection but wakes the read
// only when the client closes its end, which browsers do at once. A client
// that holds on is given a grace period; false when a worker still waits
// for one after it.
bool stopConnections(Server& server)
{
    {
        const std::lock_guard<std::mutex> lock(server.mutex);
        server.stopping = true;
        for (tcp::socket* connection : server.connections) {
            boost::system::error_code ignored;
            connection->shutdown(tcp::socket::shutdown_both, ignored);
        }
        server.waiting.clear();
        server.work.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(server.mutex);
        if (!server.workerEnded.wait_for(lock, stopGrace,
                                         [&server] { return server.endedWorkers == server.workers.size(); }))
            return false;
    }
    for (std::thread& worker : server.workers)
        worker.join();
    return true;
}

}  // namespace

int serveDataSet(const ViewDataSet& dataSet, const ServerSettings& settings, std::ostream& out,
                 std::ostream& errors)
{
    returnLargeBuffers();
    Server server;
    server.dataSet = dataSet;
    prepareImageCache(server.cache);
    unsigned char secret[2 * tokenBytes];
    if (!systemRandomBytes(secret, 2 * tokenBytes)) {
        errors << "citsconv-view: Can't draw a token from the system's random source" << std::endl;
        return 1;
    }
    server.token = hexText(secret, tokenBytes);
    if (settings.openBrowser)
        server.browserToken = hexText(secret + tokenBytes, tokenBytes);

    net::io_context context;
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
    server.hosts = {"127.0.0.1:" + portText, "localhost:" + portText};
    // One cookie per port: two viewers on this computer keep theirs apart.
    server.cookieName = "citsconv-view-" + portText;

    // The sockets' context only names them: every call on them blocks, and
    // nothing runs it. The signals have a context of their own, run here.
    net::io_context signalContext;
    net::signal_set signals(signalContext, SIGINT, SIGTERM);
#ifdef SIGHUP
    signals.add(SIGHUP);
#endif
#ifdef SIGBREAK
    signals.add(SIGBREAK);
#endif
    signals.async_wait([](const boost::system::error_code&, int) {});
    std::thread accepting(acceptConnections, std::ref(server), std::ref(acceptor), std::ref(context));

    const std::string address = "http://127.0.0.1:" + portText + "/?token=";
    out << "Serving data set " << dataSet.fileNumber << " at " << address << server.token << std::endl;
    if (settings.openBrowser)
        openInBrowser(address + server.browserToken);

    signalContext.run();
    {
        const std::lock_guard<std::mutex> lock(server.mutex);
        server.stopping = true;
    }
    stopListening(acceptor);
    accepting.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!stopConnections(server)) {
        // Only a client that keeps its connection after being told it ends
        // holds a worker here. The viewer writes no file and has nothing to
        // finish: the process ends without waiting for that client.
        out.flush();
        errors.flush();
        std::_Exit(0);
    }
    return 0;
}
