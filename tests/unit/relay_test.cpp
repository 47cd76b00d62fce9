/*
 * Starts a relay through RelayRun and checks how its tasks come to an end. One case closes the
 * status queue under a running relay and expects the dispatchLoopEnded callback to carry the
 * reason. The other stops the relay with a push waiting on a mute subscriber, and expects no task
 * left and the callback not called. Both callbacks capture locals by reference, so those locals
 * are declared before the RelayRun and outlive it.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "quorvel/relay.hpp"
#include "relay_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using relay_test::RelayRun;

std::string Post(const std::string& target, const std::string& body)
{
    return "POST " + target +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { logging::Logger::Instance().SetThreshold(logging::Severity::Fatal); }
    void TearDown() override { logging::Logger::Instance().SetThreshold(logging::Severity::Info); }
};

TEST_F(RelayTest, DispatchLoopEndingWithoutAStopIsReported)
{
    std::promise<std::string> ended;
    quorvel::RelaySettings settings;
    settings.dispatchLoopEnded = [&](const platform::Error& why) { ended.set_value(why.Text()); };
    RelayRun run(settings);
    run.Relay().CloseStatusQueueForTest();
    auto reported = ended.get_future();
    ASSERT_EQ(reported.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reported.get(), "ended without a stop");
}

TEST_F(RelayTest, StopEndsEveryTaskItStartedPushesUnderWayIncluded)
{
    // A subscriber that takes the connection and never answers: its push would last the whole limit.
    asio::io_context io;
    // Port 0 lets the kernel pick a free port, which the registration reads back. Nothing accepts
    // or runs io, yet the kernel completes the connection from the listen backlog, so a push can
    // connect and then wait for its answer.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    quorvel::RelaySettings settings;
    settings.pushTimeLimit = 60s;
    std::atomic<bool> ended{false};
    settings.dispatchLoopEnded = [&](const platform::Error&) { ended = true; };
    RelayRun run(settings);
    const std::string registration =
        R"({"address":"127.0.0.1","port":)" + std::to_string(silent.local_endpoint().port()) + "}";
    ASSERT_EQ(run.Request(Post("/subscribe", registration)), "HTTP/1.1 200 OK");
    ASSERT_EQ(run.Request(Post("/", R"({"MivoStatus":{"n":1}})")), "HTTP/1.1 204 No Content");
    const auto started = std::chrono::steady_clock::now();
    // Running out of the 5 s here is no failure by itself, but started was taken before this loop,
    // so the EXPECT_LT after the stop would then fail.
    while (run.Relay().RunningTasksForTest() < 3 && std::chrono::steady_clock::now() - started < 5s) {
        std::this_thread::sleep_for(1ms); // the dispatch loop, the server task and the push
    }

    run.Stop(std::chrono::steady_clock::now() + 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(run.Relay().RunningTasksForTest(), 0u);
    EXPECT_FALSE(ended); // a stop is no unexpected end
}

} // namespace
