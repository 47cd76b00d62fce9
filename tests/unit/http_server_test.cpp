#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "in_process_service.hpp"
#include "mssupport/json_request.hpp"
#include "platform/net/socket_count.hpp"
#include "platform/websocket/connection.hpp"
#include "platform/websocket/upgrader.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::net::OpenSocketCount;

// Sends the requests on one connection and returns everything the server sent until it closed.
std::string Exchange(unsigned short port, const std::string& requests)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(requests));
    std::string received;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(received), ec);
    return received;
}

// Answers in the order sent, split where each header block ends; a body follows its header block.
std::vector<std::string> Split(const std::string& received)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = received.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
        parts.push_back(received.substr(start, end + 4 - start));
    }
    parts.push_back(received.substr(start));
    return parts;
}

TEST(HttpServer, AnswerToHeadCarriesNoBody)
{
    auto group = vx_health::NewRouteGroup();
    group->WithHandlerFunc("/page", "HEAD", "page",
                           [](platform::http::ResponseWriter& writer,
                              const platform::http::Request&) -> boost::asio::awaitable<void> {
                               writer.Write("twelve bytes");
                               co_return;
                           });
    test_support::InProcessService service(*group);

    struct Case {
        const char* target;
        const char* status;
        const char* length; // of the body a GET would have carried
    };
    for (const Case& c : {Case{"/page", "200 OK", "12"}, Case{"/nothing", "404 Not Found", "19"},
                          Case{"/livez", "405 Method Not Allowed", "0"}}) {
        // The answer after it must start right after the header of the answer to HEAD.
        const std::string received = Exchange(service.Port(), std::string("HEAD ") + c.target +
                                                                  " HTTP/1.1\r\nHost: x\r\n\r\n"
                                                                  "GET /livez HTTP/1.1\r\nHost: x\r\n"
                                                                  "Connection: close\r\n\r\n");
        const std::vector<std::string> parts = Split(received);
        ASSERT_EQ(parts.size(), 3u) << c.target << "\n" << received;
        EXPECT_EQ(parts[0].rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << parts[0];
        EXPECT_NE(parts[0].find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos) << parts[0];
        EXPECT_EQ(parts[1].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target << "\n" << received;
        EXPECT_EQ(parts[2], "");
    }
}

constexpr std::uint64_t bodyLimit = 1000;
constexpr std::size_t largeAnswerSize = 1 << 20;

// Set when /wait's handler has begun reading its body.
std::atomic<bool> waitEntered{false};

// /body reads a JSON body of at most bodyLimit bytes, /wait reads a body (that the client sends when
// it likes), /large answers with a large body, an upgrade request becomes a websocket that lasts until
// the peer leaves; anything else is answered "ok".
boost::asio::awaitable<void> Serve(ResponseWriter& writer, const Request& request)
{
    if (request.Target() == "/wait") {
        waitEntered = true; // the read below starts before anything else runs on this connection
        auto body = co_await request.ReadBody();
        if (!body) writer.WriteHeader(400);
        writer.Write(body ? *body : body.error().Text());
    } else if (request.Target() == "/body") {
        auto body = co_await mssupport::ReadJsonBody(request, bodyLimit);
        if (body) {
            writer.Write("read " + std::to_string(body->size()));
        } else {
            writer.WriteHeader(body.error().Is(platform::http::ErrBodyTooLarge) ? 413 : 400);
            writer.Write(body.error().Text());
        }
    } else if (request.Target() == "/large") {
        writer.Write(std::string(largeAnswerSize, 'x'));
    } else if (request.Header().count("Upgrade") != 0) {
        auto upgraded = co_await platform::websocket::Upgrade(writer, request);
        if (!upgraded) co_return;
        platform::http::HijackedConnection hijacked = std::move(upgraded).value();
        auto connection = std::make_shared<platform::websocket::Connection>(std::move(hijacked.socket), "peer",
                                                                            std::move(hijacked.ticket));
        struct EndSignal : platform::net::StreamObserver {
            explicit EndSignal(asio::steady_timer& t) : ended(t) {}
            void PeerClosing(platform::net::StreamWriter&, int, std::string_view) override {}
            void ReadEnded(platform::net::StreamWriter&, const platform::Error&) override { ended.cancel(); }
            asio::steady_timer& ended;
        };
        asio::steady_timer ended(connection->GetExecutor(), std::chrono::steady_clock::time_point::max());
        EndSignal signal(ended);
        connection->StartReading(&signal);
        co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
        connection->Close();
    } else {
        writer.Write("ok");
    }
}

// A server with the test's settings on a free loopback port, run by its own thread.
class TestServer {
public:
    explicit TestServer(platform::http::ServerSettings settings = {})
        : work_(asio::make_work_guard(io_)), server_(io_, Serve, settings)
    {
        asio::co_spawn(io_, server_.ListenAndServe(0), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        while (!server_.LocalEndpoint()) std::this_thread::sleep_for(1ms);
    }

    ~TestServer()
    {
        server_.Shutdown(std::chrono::steady_clock::now() + 1s);
        io_.stop();
        thread_.join();
    }

    platform::http::Server& Server() { return server_; }
    unsigned short Port() const { return server_.LocalEndpoint()->port(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    platform::http::Server server_;
    std::thread thread_;
};

// A plain blocking client whose waits all end within a few seconds, so that a fault fails a test
// instead of hanging it.
class RawClient {
public:
    // The socket exists (and holds its descriptor) from here; a small receive buffer makes the server's
    // writes stall as soon as the client stops reading.
    explicit RawClient(int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    explicit RawClient(unsigned short port, int receiveBuffer = 0) : RawClient(receiveBuffer) { Connect(port); }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Connect(unsigned short port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    }

    void Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // The next answer (header block and Content-Length body), or "" when none comes within 5 s.
    std::string ReceiveAnswer()
    {
        for (;;) {
            if (std::size_t headerEnd = buffer_.find("\r\n\r\n"); headerEnd != std::string::npos) {
                std::size_t length = 0;
                constexpr std::string_view field = "Content-Length: ";
                if (std::size_t at = buffer_.find(field); at != std::string::npos && at < headerEnd) {
                    length = std::stoul(buffer_.substr(at + field.size()));
                }
                if (buffer_.size() >= headerEnd + 4 + length) {
                    std::string answer = buffer_.substr(0, headerEnd + 4 + length);
                    buffer_.erase(0, answer.size());
                    return answer;
                }
            }
            if (Fill(5000ms) != Got::Bytes) return "";
        }
    }

    // True when the server ends the connection within the limit; what it sends until then is dropped.
    bool EndsWithin(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            buffer_.clear();
            auto left = deadline - std::chrono::steady_clock::now();
            switch (Fill(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 0ms))) {
            case Got::End: return true;
            case Got::Nothing: return false;
            case Got::Bytes: break;
            }
        }
    }

private:
    enum class Got { Bytes, End, Nothing };

    Got Fill(std::chrono::milliseconds limit)
    {
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(limit.count())) <= 0) return Got::Nothing;
        char chunk[65536];
        ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) return Got::Bytes;
        if (received <= 0) return Got::End;
        buffer_.append(chunk, static_cast<std::size_t>(received));
        return Got::Bytes;
    }

    int fd_;
    std::string buffer_;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool HasStatus(const std::string& answer, std::string_view status)
{
    return answer.rfind("HTTP/1.1 " + std::string(status) + " ", 0) == 0;
}

std::string BodyOf(const std::string& answer)
{
    std::size_t headerEnd = answer.find("\r\n\r\n");
    return headerEnd == std::string::npos ? std::string() : answer.substr(headerEnd + 4);
}

const std::string plainGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServer, BodyIsReadUpToTheHandlersLimit)
{
    TestServer server;
    const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string json = '"' + std::string(bodyLimit - 2, 'a') + '"';
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n258\r\n" + json.substr(0, 600) + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        std::string body;
    };
    const std::string tooLarge = "request body too large";
    // Refused bodies are never sent whole: the answer must come while the client still holds the rest.
    for (const Case& c :
         {Case{"declared past the limit", head + "Content-Length: 1001\r\n\r\n", "413", tooLarge},
          Case{"declared past the limit, waiting for 100-continue",
               head + "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n", "413", tooLarge},
          Case{"declared at the limit", head + "Content-Length: 1000\r\n\r\n" + json, "200", "read 1000"},
          Case{"chunked up to the limit", chunked + "190\r\n" + json.substr(600) + "\r\n0\r\n\r\n", "200", "read 1000"},
          Case{"chunked, a chunk of 1 MiB announced past the limit", chunked + "100000\r\n", "413", tooLarge}}) {
        RawClient client(server.Port());
        client.Send(c.request);
        std::string answer = client.ReceiveAnswer();
        EXPECT_TRUE(HasStatus(answer, c.status)) << c.name << "\n" << answer;
        EXPECT_EQ(BodyOf(answer), c.body) << c.name;
        if (std::string_view(c.status) == "413") {
            // The rest of the body was never read: the connection cannot carry another request.
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
            EXPECT_TRUE(client.EndsWithin(3000ms)) << c.name;
        } else {
            client.Send(plainGet);
            EXPECT_TRUE(HasStatus(client.ReceiveAnswer(), "200")) << c.name << ": connection not kept";
        }
    }
}

// Requests are parsed from what has arrived before the server reads again: one that comes in pieces
// must wait for the rest, and one that comes behind another must be left for its own turn.
TEST(HttpServer, RequestsAreServedHoweverTheirBytesArrive)
{
    TestServer server;
    const std::string json = '"' + std::string(500, 'a') + '"';
    const std::string post = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(json.size()) + "\r\n\r\n" + json;
    const std::string chunkedPost = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n1f6\r\n" +
                                    json + "\r\n0\r\n\r\n";
    const std::string requests = post + chunkedPost + plainGet + post;
    const std::size_t headerEnd = post.find("\r\n\r\n");
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts; // where the bytes are split into separate sends
    };
    for (const Case& c :
         {Case{"all at once", {}}, Case{"cut in the request line", {7}}, Case{"cut in the header", {headerEnd - 10}},
          Case{"cut between header and body", {headerEnd + 4}},
          Case{"cut in each body", {headerEnd + 100, post.size() + 150, post.size() + chunkedPost.size() - 3}},
          Case{"cut right after each request", {post.size(), post.size() + chunkedPost.size()}}}) {
        RawClient client(server.Port());
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            client.Send(std::string_view(requests).substr(from, cut - from));
            from = cut;
            std::this_thread::sleep_for(20ms); // so that the pieces come as separate segments
        }
        client.Send(std::string_view(requests).substr(from));
        for (const char* body : {"read 502", "read 502", "ok", "read 502"}) {
            std::string answer = client.ReceiveAnswer();
            EXPECT_TRUE(HasStatus(answer, "200")) << c.name << "\n" << answer;
            EXPECT_EQ(BodyOf(answer), body) << c.name;
        }
    }
}

// What the kernel does not take at once goes out as the client reads, in order and once.
TEST(HttpServer, LargeAnswerReachesAClientThatReadsSlowly)
{
    TestServer server;
    RawClient client(server.Port(), 4096);
    // More than the kernel's buffers on both sides hold: some answers have to wait for the client.
    constexpr int largeAnswers = 8;
    std::string requests;
    for (int i = 0; i < largeAnswers; ++i) requests += "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
    client.Send(requests + plainGet);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < largeAnswers; ++i) {
        std::string answer = client.ReceiveAnswer();
        ASSERT_TRUE(HasStatus(answer, "200")) << i << ": " << answer.substr(0, 200);
        ASSERT_EQ(BodyOf(answer), std::string(largeAnswerSize, 'x')) << i;
    }
    EXPECT_EQ(BodyOf(client.ReceiveAnswer()), "ok");
}

TEST(HttpServer, ClientThatStopsReadingLosesItsConnectionAfterTheWriteLimit)
{
    platform::http::ServerSettings settings;
    settings.writeTimeout = 300ms;
    TestServer server(settings);
    const std::size_t before = OpenSocketCount();

    RawClient client(server.Port(), 4096);
    std::string requests;
    for (int i = 0; i < 32; ++i) requests += "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";
    client.Send(requests);
    ASSERT_TRUE(WaitUntil([&] { return OpenSocketCount() == before + 1; }, 5000ms)) << "never accepted";
    // The answers would take 32 MiB; the kernel's buffers hold a few, then the write stalls.
    EXPECT_TRUE(WaitUntil([&] { return OpenSocketCount() == before; }, 5000ms)) << "connection still open";
    EXPECT_TRUE(client.EndsWithin(5000ms));
}

// Reads and writes share one timer wait: a wait armed for an earlier (write) deadline must neither cut a
// later read short nor leave it unbounded.
TEST(HttpServer, EachOperationKeepsItsOwnDeadlineOnAKeptConnection)
{
    platform::http::ServerSettings settings;
    settings.readTimeout = 1s;
    settings.writeTimeout = 100ms;
    TestServer server(settings);

    RawClient client(server.Port());
    client.Send(plainGet);
    ASSERT_TRUE(HasStatus(client.ReceiveAnswer(), "200"));
    // Past the write's limit, within the read's: the connection still serves.
    std::this_thread::sleep_for(400ms);
    client.Send(plainGet);
    ASSERT_TRUE(HasStatus(client.ReceiveAnswer(), "200"));
    auto idleSince = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.EndsWithin(5000ms)) << "idle connection never closed";
    EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 900ms) << "closed before its read deadline";
}

TEST(HttpServer, CountsTheSocketsItHoldsOpenUntilTheyClose)
{
    TestServer server;
    const std::size_t before = OpenSocketCount();
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>(server.Port()));
            clients.back()->Send(plainGet);
            ASSERT_TRUE(HasStatus(clients.back()->ReceiveAnswer(), "200"));
        }
        EXPECT_EQ(OpenSocketCount(), before + 3);

        // A websocket keeps the ticket of the HTTP connection it was taken from: still one per socket.
        test_support::BlockingWebsocketClient websocket(server.Port());
        ASSERT_TRUE(websocket.HandshakeOk());
        EXPECT_EQ(OpenSocketCount(), before + 4);
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenSocketCount() == before; }, 5000ms)) << OpenSocketCount() - before;
}

TEST(HttpServer, IdleConnectionsAreClosedOnRequestButRequestsInProgressGoOn)
{
    struct Case {
        const char* name;
        std::size_t descriptorReserve;
        std::function<void(TestServer&)> trigger;
    };
    const std::size_t everyAccept = std::numeric_limits<std::size_t>::max();
    for (const Case& c : {Case{"asked by the owner", 0, [](TestServer& s) { s.Server().CloseIdleConnections(); }},
                          Case{"fewer descriptors left than the reserve", everyAccept,
                               [](TestServer& s) { RawClient next(s.Port()); }}}) {
        platform::http::ServerSettings settings;
        settings.readTimeout = 30s;
        settings.descriptorReserve = c.descriptorReserve;
        TestServer server(settings);

        RawClient idle(server.Port());
        idle.Send(plainGet);
        ASSERT_TRUE(HasStatus(idle.ReceiveAnswer(), "200")) << c.name;
        waitEntered = false;
        RawClient busy(server.Port());
        busy.Send(plainGet);
        ASSERT_TRUE(HasStatus(busy.ReceiveAnswer(), "200")) << c.name;
        busy.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
        ASSERT_TRUE(WaitUntil([] { return waitEntered.load(); }, 5000ms)) << c.name;

        // The server may not be waiting on the idle connection yet when the client has its answer.
        bool closed = false;
        for (auto deadline = std::chrono::steady_clock::now() + 5s; !closed;) {
            if (std::chrono::steady_clock::now() > deadline) break;
            c.trigger(server);
            closed = idle.EndsWithin(50ms);
        }
        EXPECT_TRUE(closed) << c.name;
        busy.Send("body");
        std::string answer = busy.ReceiveAnswer();
        EXPECT_TRUE(HasStatus(answer, "200")) << c.name << "\n" << answer;
        EXPECT_EQ(BodyOf(answer), "body") << c.name;
    }
}

// Lowers the soft limit on open descriptors until it goes out of scope.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool Ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST(HttpServer, OutOfDescriptorsIdleConnectionsMakeRoomForANewcomer)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime opens descriptors of its own to check memory (a pipe): with none left it
    // takes good objects for bad ones.
    GTEST_SKIP() << "needs every descriptor, which the sanitizer's runtime cannot spare";
#endif
    platform::http::ServerSettings settings;
    settings.readTimeout = 30s;
    TestServer server(settings);
    RawClient idle(server.Port());
    idle.Send(plainGet);
    ASSERT_TRUE(HasStatus(idle.ReceiveAnswer(), "200"));
    RawClient newcomer; // its descriptor is taken before the limit is lowered

    // Every descriptor below the limit is in use, the server's end of the idle connection among them.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    std::string answer;
    auto waited = std::chrono::steady_clock::duration::zero();
    {
        LoweredDescriptorLimit lowered(static_cast<rlim_t>(probe));
        ASSERT_TRUE(lowered.Ok());
        auto start = std::chrono::steady_clock::now();
        newcomer.Connect(server.Port());
        newcomer.Send(plainGet);
        answer = newcomer.ReceiveAnswer();
        waited = std::chrono::steady_clock::now() - start;
    }
    EXPECT_TRUE(HasStatus(answer, "200")) << answer;
    EXPECT_LT(waited, 1500ms);
    EXPECT_TRUE(idle.EndsWithin(1000ms));
}

TEST(SocketCount, DescriptorsLeftFollowTheTicketsAndTheCurrentLimit)
{
    const std::size_t limit = platform::net::DescriptorLimit();
    ASSERT_GT(limit, 100u);
    const std::size_t left = platform::net::DescriptorsLeft();
    {
        platform::net::SocketTicket ticket;
        platform::net::SocketTicket moved = std::move(ticket); // the moved-from ticket counts nothing
        EXPECT_EQ(platform::net::DescriptorsLeft(), left - 1);
        moved.Release();
        EXPECT_EQ(platform::net::DescriptorsLeft(), left);
    }
    EXPECT_EQ(platform::net::DescriptorsLeft(), left);

    LoweredDescriptorLimit lowered(static_cast<rlim_t>(limit - 10));
    ASSERT_TRUE(lowered.Ok());
    EXPECT_EQ(platform::net::DescriptorLimit(), limit - 10);
    EXPECT_EQ(platform::net::DescriptorsLeft(), left - 10);
}

} // namespace
