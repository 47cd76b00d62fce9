// The relay's subscribers spread over its io threads, run as the service runs them (one thread for
// the io_context, the relay's own io threads for the rest), with one and with two threads: each status
// is handed to each thread once, every subscriber that keeps up gets every status once and in order
// whichever thread writes it, and a subscriber that stops reading is dropped without holding anyone up.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "in_process_service.hpp"
#include "logging/logger.hpp"
#include "quorvel/relay.hpp"
#include "relay_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto patience = 20s;

using relay_test::RelayRun;

// Posts statuses over one kept-alive connection.
class Producer {
public:
    explicit Producer(unsigned short port) : socket_(io_)
    {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // The answer's status line.
    std::string Post(const std::string& json)
    {
        const std::string body = R"({"MivoStatus":)" + json + "}";
        const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(socket_, asio::buffer(request));
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            char chunk[1024];
            std::size_t got = socket_.read_some(asio::buffer(chunk));
            answer.append(chunk, got);
        }
        return answer.substr(0, answer.find("\r\n"));
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

// An event stream subscriber that reads blocking: the data of each event.
class BlockingEventStreamClient {
public:
    explicit BlockingEventStreamClient(unsigned short port, bool reads = true) : socket_(io_)
    {
        socket_.open(tcp::v4());
        if (!reads) socket_.set_option(asio::socket_base::receive_buffer_size(4096));
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket_, asio::buffer(std::string("GET /subscribe_sse HTTP/1.1\r\nHost: x\r\n\r\n")));
    }

    std::optional<std::string> ReadData(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!headDone_) {
                if (auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                    buffer_.erase(0, end + 4);
                    headDone_ = true;
                }
            }
            if (headDone_) {
                if (auto end = buffer_.find("\n\n"); end != std::string::npos) {
                    std::string block = buffer_.substr(0, end);
                    buffer_.erase(0, end + 2);
                    auto data = block.find("data: ");
                    if (data != std::string::npos) return block.substr(data + 6);
                    continue; // a comment
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wanted{socket_.native_handle(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            ssize_t got = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    std::string buffer_;
    bool headDone_ = false;
};

// A websocket subscriber with a small receive buffer that never reads after the handshake's request.
class StuckWebsocketClient {
public:
    explicit StuckWebsocketClient(unsigned short port) : socket_(io_)
    {
        socket_.open(tcp::v4());
        socket_.set_option(asio::socket_base::receive_buffer_size(4096));
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket_,
                    asio::buffer(std::string(
                        "GET /subscribe_ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

// A status numbered n, padded so that a subscriber that stops reading falls far behind soon.
std::string Status(int n, std::size_t pad)
{
    return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(pad, 'p') + "\"}";
}

int NumberOf(const std::string& json) { return std::stoi(json.substr(json.find(R"("n":)") + 4)); }

// Reads statuses until the one numbered last (or until none comes for long) and keeps their numbers.
template <class Client, class Read>
std::thread Reader(Client& client, Read read, int last, std::vector<int>& numbers)
{
    return std::thread([&client, read, last, &numbers] {
        while (numbers.empty() || numbers.back() < last) {
            std::optional<std::string> message = read(client);
            if (!message) return;
            numbers.push_back(NumberOf(*message));
        }
    });
}

bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StreamShards : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override { logging::Logger::Instance().SetThreshold(logging::Severity::Fatal); }
    void TearDown() override { logging::Logger::Instance().SetThreshold(logging::Severity::Info); }
};

TEST_P(StreamShards, EverySubscriberThatKeepsUpGetsEveryStatusInOrderAndAStuckOneIsDropped)
{
    quorvel::RelaySettings settings;
    settings.ioThreads = GetParam();
    settings.limits.maxSubscriberBacklog = 256 * 1024;
    RelayRun run(settings);
    const unsigned short port = run.Port();
    constexpr int total = 120;
    constexpr std::size_t pad = 64 * 1024; // 7.5 MB in all: more than the kernel holds for a stuck peer

    auto readWebsocket = [](test_support::BlockingWebsocketClient& c) { return c.ReadMessage(patience); };
    auto readEvents = [](BlockingEventStreamClient& c) { return c.ReadData(patience); };
    std::vector<std::unique_ptr<test_support::BlockingWebsocketClient>> websockets;
    for (int i = 0; i < 3; ++i) websockets.push_back(std::make_unique<test_support::BlockingWebsocketClient>(port));
    BlockingEventStreamClient events(port);
    StuckWebsocketClient stuckWebsocket(port);
    BlockingEventStreamClient stuckEvents(port, false);
    ASSERT_TRUE(WaitFor(
        [&] { return run.Relay().Metrics().Scrape().find("quorvel_websocket_subscribers 4") != std::string::npos; }));
    ASSERT_TRUE(
        WaitFor([&] { return run.Relay().Metrics().Scrape().find("quorvel_sse_subscribers 2") != std::string::npos; }));

    std::vector<std::vector<int>> received(5);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(Reader(*websockets[i], readWebsocket, total - 1, received[i]));
    readers.push_back(Reader(events, readEvents, total - 1, received[3]));

    Producer producer(port);
    std::unique_ptr<test_support::BlockingWebsocketClient> late;
    for (int n = 0; n < total; ++n) {
        ASSERT_EQ(producer.Post(Status(n, pad)), "HTTP/1.1 204 No Content");
        if (n == total / 2) {
            // Joins while statuses flow, on whichever thread has the fewest.
            late = std::make_unique<test_support::BlockingWebsocketClient>(port);
            readers.push_back(Reader(*late, readWebsocket, total - 1, received[4]));
        }
    }
    for (auto& reader : readers) reader.join();

    std::vector<int> all;
    for (int n = 0; n < total; ++n) all.push_back(n);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(received[i], all) << "subscriber " << i;
    // The late joiner: the latest status on joining, then each one after it.
    ASSERT_FALSE(received[4].empty());
    const int first = received[4].front();
    EXPECT_GE(first, total / 2);
    std::vector<int> fromFirst;
    for (int n = first; n < total; ++n) fromFirst.push_back(n);
    EXPECT_EQ(received[4], fromFirst);

    // Both stuck subscribers were dropped for what piled up in their queues.
    EXPECT_TRUE(WaitFor([&] {
        std::string scraped = run.Relay().Metrics().Scrape();
        return scraped.find(R"(quorvel_websocket_subscribers_dropped_total{reason="backlog_limit"} 1)") !=
                   std::string::npos &&
               scraped.find(R"(quorvel_sse_subscribers_dropped_total{reason="backlog_limit"} 1)") != std::string::npos;
    })) << run.Relay().Metrics().Scrape();
}

INSTANTIATE_TEST_SUITE_P(IoThreads, StreamShards, ::testing::Values(1u, 2u));

} // namespace
