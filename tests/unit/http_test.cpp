// The viewer's transport on 127.0.0.1 with a tiny handler and its bounds
// shortened, so that its deadlines can be seen to hold in a moment; and
// the access rules, which take the paths that need the token from the
// handler rather than knowing any.

#include "view/http/access.hpp"
#include "view/http/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Makes of "/slow" under way, and those that saw their client go.
std::atomic<int> slowRunning{0};
std::atomic<int> slowStopped{0};

// "/data" needs the token and is made by a worker, in pieces of four
// bytes; "/slow" spins in its first piece until its client has gone (or
// for 20 s); "/small" is planned by a worker, as a small route; every
// other path is answered at once with its own name.
Handler tinyHandler()
{
    Handler handler;
    handler.route = [](const std::string& path) {
        if (path == "/data")
            return Route{true, false};
        if (path == "/slow" || path == "/small")
            return Route{false, false, path == "/small"};
        return Route{false, true};
    };
    handler.plan = [](const std::string& path, const std::string&, const Cancel& cancel) {
        if (path == "/slow") {
            Answer answer;
            answer.length = 1;
            answer.pieceBytes = 1;
            answer.make = [cancel](std::uint64_t, char* into, std::uint64_t& made) {
                ++slowRunning;
                const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
                while (!cancel.cancelled() && Clock::now() < end) {
                }
                --slowRunning;
                if (cancel.cancelled())
                    ++slowStopped;
                *into = 's';
                made = 1;
                return std::string();
            };
            return answer;
        }
        if (path != "/data")
            return textAnswer(200, path);
        Answer answer;
        answer.length = 10;
        answer.pieceBytes = 4;
        answer.make = [](std::uint64_t at, char* into, std::uint64_t& made) {
            made = std::min<std::uint64_t>(4, 10 - at);
            std::memcpy(into, std::string("0123456789").c_str() + at, static_cast<std::size_t>(made));
            return std::string();
        };
        return answer;
    };
    return handler;
}

// The transport serving tinyHandler on a thread of its own while in scope.
struct TinyServer {
    explicit TinyServer(HttpSettings settings)
    {
        settings.openBrowser = false;
        settings.stopOnSignals = false;
        std::promise<Listening> started;
        std::future<Listening> listened = started.get_future();
        thread = std::thread([this, settings, &started] {
            bool told = false;
            const auto tell = [&](const Listening& running) {
                told = true;
                started.set_value(running);
            };
            result = serveHttp(settings, tinyHandler(), tell, out, errors);
            if (!told)
                started.set_value(Listening());
        });
        listening = listened.get();
    }

    ~TinyServer()
    {
        if (listening.stop)
            listening.stop();
        thread.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(listening.port); }

    Listening listening;
    std::thread thread;
    int result = -1;
    std::ostringstream out;
    std::ostringstream errors;
};

// What the server sent until it closed the connection, and when that was
// (since `since`); not closed when it had not within `limit`. Sends `bytes`
// first, or one of them every `trickle` when given.
struct Received {
    std::string bytes;
    bool closed = false;
    Clock::duration after{};
};

Received exchange(unsigned short port, const std::string& bytes, milliseconds limit,
                  milliseconds trickle = milliseconds(0))
{
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    const Clock::time_point since = Clock::now();
    Received received;
    std::size_t sent = 0;
    net::steady_timer timer(context);
    // Writes fail once the server has closed the connection: not this
    // test's concern.
    boost::system::error_code ignored;
    std::function<void()> sendNext = [&] {
        net::write(socket, net::buffer(bytes.data() + sent, 1), ignored);
        if (++sent < bytes.size() && !received.closed) {
            timer.expires_after(trickle);
            timer.async_wait([&](const boost::system::error_code& error) {
                if (!error && !received.closed)
                    sendNext();
            });
        }
    };
    if (trickle.count() > 0)
        sendNext();
    else if (!bytes.empty())
        net::write(socket, net::buffer(bytes), ignored);

    std::array<char, 4096> buffer;
    std::function<void()> readMore = [&] {
        socket.async_read_some(net::buffer(buffer), [&](const boost::system::error_code& error, std::size_t count) {
            received.bytes.append(buffer.data(), count);
            if (!error) {
                readMore();
                return;
            }
            received.closed = true;
            received.after = Clock::now() - since;
            timer.cancel();
        });
    };
    readMore();
    context.run_for(limit);
    return received;
}

std::string request(const std::string& target, const std::string& host, const std::string& more = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}

const HttpSettings shortDeadlines = [] {
    HttpSettings settings;
    settings.headerTimeout = milliseconds(300);
    settings.idleTimeout = milliseconds(400);
    return settings;
}();

TEST(HttpServer, DropsAClientWhoseHeaderIsNotInByTheHeaderDeadline)
{
    TinyServer server(shortDeadlines);
    ASSERT_NE(server.listening.port, 0) << server.errors.str();
    struct Case {
        const char* name;
        std::string bytes;
        milliseconds trickle;
    };
    // The deadline is for the whole header: a byte now and then does not
    // move it.
    const Case cases[] = {
        {"silent", "", milliseconds(0)},
        {"half a header", "GET / HTTP/1.1\r\nHo", milliseconds(0)},
        {"trickling", request("/", server.host()), milliseconds(40)},
    };
    for (const Case& c : cases) {
        const Received received = exchange(server.listening.port, c.bytes, milliseconds(5000), c.trickle);
        EXPECT_TRUE(received.closed) << c.name;
        EXPECT_EQ(received.bytes, "") << c.name;
        EXPECT_GE(received.after, milliseconds(250)) << c.name;
        EXPECT_LT(received.after, milliseconds(3000)) << c.name;
    }
}

TEST(HttpServer, DropsAKeptAliveConnectionAfterTheIdleTimeout)
{
    TinyServer server(shortDeadlines);
    ASSERT_NE(server.listening.port, 0) << server.errors.str();
    const Received received = exchange(server.listening.port, request("/page", server.host()), milliseconds(5000));
    EXPECT_EQ(received.bytes.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << received.bytes;
    EXPECT_TRUE(received.closed);
    EXPECT_GE(received.after, milliseconds(350));
    EXPECT_LT(received.after, milliseconds(3000));
}

TEST(HttpServer, AnswersThroughTheHandlerWhereAccessAllows)
{
    TinyServer server(HttpSettings{});
    ASSERT_NE(server.listening.port, 0) << server.errors.str();
    const std::string close = "Connection: close\r\n";
    const std::string token = "X-Citsconv-Token: " + server.listening.token + "\r\n";
    struct Case {
        std::string request;
        std::string status;
        std::string body;
    };
    const Case cases[] = {
        {request("/page?x=1", server.host(), close), "200 OK", "/page\n"},
        {request("/data", server.host(), close), "403 Forbidden", "Forbidden: no token\n"},
        {request("/data", server.host(), close + token), "200 OK", "0123456789"},
        {request("/data?token=" + server.listening.token, server.host(), close), "200 OK", "0123456789"},
        {request("/page", "example.com", close), "403 Forbidden", "Forbidden: not a host of this server\n"},
    };
    for (const Case& c : cases) {
        const Received received = exchange(server.listening.port, c.request, milliseconds(5000));
        const std::string& text = received.bytes;
        EXPECT_EQ(text.compare(0, 9 + c.status.size() + 2, "HTTP/1.1 " + c.status + "\r\n"), 0) << text;
        const std::size_t end = text.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_EQ(text.substr(end + 4), c.body) << c.request;
        EXPECT_NE(text.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos) << text;
    }
}

TEST(HttpServer, AnswersPipelinedRequestsInOrder)
{
    TinyServer server(HttpSettings{});
    ASSERT_NE(server.listening.port, 0) << server.errors.str();
    const std::string token = "X-Citsconv-Token: " + server.listening.token + "\r\n";
    // The second request, sent with the first, waits while the first is answered.
    const Received received = exchange(
        server.listening.port,
        request("/data", server.host(), token) + request("/data", server.host(), token + "Connection: close\r\n"),
        milliseconds(5000));
    const std::string& text = received.bytes;
    const std::size_t second = text.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.substr(second - 10, 10), "0123456789");
    EXPECT_EQ(text.substr(text.size() - 10), "0123456789");
    EXPECT_TRUE(received.closed);
}

// Three clients that ask for long answers hold every worker, yet a small
// route is answered at once; and each long answer's work stops within a
// moment once its client has gone, however it went.
TEST(HttpServer, EndsTheWorkOfClientsThatHaveGoneAndAnswersSmallRoutesMeanwhile)
{
    HttpSettings settings;
    settings.workerCount = 3;
    TinyServer server(settings);
    ASSERT_NE(server.listening.port, 0) << server.errors.str();
    const std::string slow = request("/slow", server.host());
    struct Case {
        const char* name;
        bool reset;  // the client resets the connection rather than closing it
    };
    for (const Case& c : {Case{"closed", false}, Case{"reset", true}}) {
        slowStopped = 0;
        net::io_context context;
        std::vector<tcp::socket> clients;
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back(context);
            clients.back().connect(tcp::endpoint(net::ip::address_v4::loopback(), server.listening.port));
            net::write(clients.back(), net::buffer(slow));
        }
        for (const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
             slowRunning < 3 && Clock::now() < end;)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(slowRunning, 3) << c.name;

        const Received small = exchange(server.listening.port,
                                        request("/small", server.host(), "Connection: close\r\n"), milliseconds(5000));
        EXPECT_EQ(small.bytes.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << c.name << ": " << small.bytes;
        EXPECT_LT(small.after, milliseconds(2000)) << c.name;

        for (tcp::socket& client : clients) {
            if (c.reset)
                client.set_option(net::socket_base::linger(true, 0));
            client.close();
        }
        for (const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
             slowStopped < 3 && Clock::now() < end;)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(slowStopped, 3) << c.name;
        EXPECT_EQ(slowRunning, 0) << c.name;
    }
}

TEST(HttpAccess, AsksForTheTokenOnlyWhereThePathNeedsIt)
{
    AccessRules rules;
    rules.token = "secret";
    rules.hosts = {"127.0.0.1:8080"};
    const auto onlyData = [](const std::string& path) { return path == "/data"; };
    struct Case {
        std::string target;
        std::vector<std::string> tokens;
        bool readOnly;
        unsigned status;
        const char* reason;
    };
    const Case cases[] = {
        {"/page", {}, true, 0, ""},
        {"/data?x=1", {}, true, 403, "Forbidden: no token"},
        {"/data?token=secret", {}, true, 0, ""},
        // The header, where given, is the token, whatever the query says.
        {"/data?token=secret", {"wrong"}, true, 403, "Forbidden: wrong token"},
        {"/data", {"secret", "secret"}, true, 403, "Forbidden: wrong token"},
        {"/data", {"secret"}, false, 405, "Method not allowed"},
        {"/page", {}, false, 405, "Method not allowed"},
    };
    for (const Case& c : cases) {
        RequestHead head;
        head.target = c.target;
        head.tokens = c.tokens;
        head.readOnly = c.readOnly;
        head.hosts = {"127.0.0.1:8080"};
        const Access access = decideAccess(head, rules, onlyData);
        EXPECT_EQ(access.status, c.status) << c.target;
        EXPECT_EQ(access.reason, c.reason) << c.target;
    }
}

}  // namespace
