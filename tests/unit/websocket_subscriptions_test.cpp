#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "in_process_service.hpp"
#include "logging/logger.hpp"
#include "quorvel/stream_subscriptions.hpp"
#include "quorvel/websocket_subscribers.hpp"

namespace {

using namespace std::chrono_literals;

class WebsocketJoin : public ::testing::Test {
protected:
    WebsocketJoin()
        : subscribers_(std::make_unique<quorvel::WebsocketSubscribers>(
              service_->Io().get_executor(),
              quorvel::WebsocketSubscriberSettings{.writeTimeLimit = 1s, .now = [this] { return now_.load(); }})),
          handler_(
              std::make_unique<quorvel::StreamSubscriptionHandler>(*subscribers_, quorvel::StreamProtocol::Websocket))
    {
    }

    static std::unique_ptr<vx_health::RouteGroup> Group(quorvel::StreamSubscriptionHandler*& slot)
    {
        auto group = vx_health::NewRouteGroup();
        group->WithHandlerFunc("/subscribe_ws", "GET", "websocket_subscription",
                               [&slot](auto& w, const auto& r) { return slot->ServeHTTP(w, r); });
        return group;
    }

    void Broadcast(std::string json) { Send(std::make_shared<const quorvel::StatusPayload>(std::move(json))); }

    // Hands the status over as the dispatch loop does, on the service's thread.
    void Send(quorvel::SharedStatusPayload payload)
    {
        service_->Run([&]() -> boost::asio::awaitable<void> {
            subscribers_->Send(payload);
            co_return;
        }());
    }

    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1000h};
    quorvel::StreamSubscriptionHandler* slot_ = nullptr;
    std::unique_ptr<vx_health::RouteGroup> group_ = Group(slot_);
    std::unique_ptr<test_support::InProcessService> service_ =
        std::make_unique<test_support::InProcessService>(*group_);
    std::unique_ptr<quorvel::WebsocketSubscribers> subscribers_;
    std::unique_ptr<quorvel::StreamSubscriptionHandler> handler_;

    void SetUp() override
    {
        slot_ = handler_.get();
        logging::Logger::Instance().SetThreshold(logging::Severity::Error);
    }

    void TearDown() override
    {
        // The subscribers hold sockets of the service's io_context: they go after its thread has ended
        // and before the service itself.
        service_->Stop();
        handler_.reset();
        subscribers_.reset();
        service_.reset();
        logging::Logger::Instance().SetThreshold(logging::Severity::Info);
    }
};

TEST_F(WebsocketJoin, StoredPayloadIsSentWhenAtMostFiveMinutesOld)
{
    // Before any broadcast a joining subscriber receives nothing.
    test_support::BlockingWebsocketClient early(service_->Port());
    ASSERT_TRUE(early.HandshakeOk());
    EXPECT_EQ(early.ReadMessage(200ms), std::nullopt);

    Broadcast(R"({"a":1})");
    EXPECT_EQ(early.ReadMessage(2s), std::optional<std::string>("{\"a\":1}\n"));

    struct Case {
        std::chrono::nanoseconds age;
        bool sent;
    };
    auto broadcastAt = now_.load();
    // Ages count from the broadcast, not from the previous case. Exactly 300s is still sent; one
    // nanosecond more is not.
    for (const Case& c :
         {Case{0s, true}, Case{299s, true}, Case{300s, true}, Case{300s + 1ns, false}, Case{1h, false}}) {
        now_ = broadcastAt + c.age;
        test_support::BlockingWebsocketClient joining(service_->Port());
        // A read that expects nothing spends its whole limit, so that limit is short; the long one
        // is only an upper bound.
        auto message = joining.ReadMessage(c.sent ? 2000ms : 200ms);
        EXPECT_EQ(message.has_value(), c.sent) << c.age.count();
        if (message) {
            EXPECT_EQ(*message, "{\"a\":1}\n");
        }
    }
}

TEST_F(WebsocketJoin, BroadcastWithoutSubscribersStillStoresThePayload)
{
    Broadcast(R"({"b":2})");
    test_support::BlockingWebsocketClient joining(service_->Port());
    EXPECT_EQ(joining.ReadMessage(2s), std::optional<std::string>("{\"b\":2}\n"));
}

// While a batch is open, statuses wait for its close and then reach every subscriber together; one who
// joins meanwhile starts from the latest status handed over before the batch and then gets each status
// of the batch once, in order.
TEST_F(WebsocketJoin, BatchGoesOutWhenClosedAndAJoinerMeanwhileMissesNothing)
{
    test_support::BlockingWebsocketClient early(service_->Port());
    ASSERT_TRUE(early.HandshakeOk());
    Broadcast(R"({"n":0})");
    ASSERT_EQ(early.ReadMessage(2s), std::optional<std::string>("{\"n\":0}\n"));

    auto payload = [](int n) {
        return std::make_shared<const quorvel::StatusPayload>(R"({"n":)" + std::to_string(n) + "}");
    };
    service_->Run([&]() -> boost::asio::awaitable<void> {
        subscribers_->OpenBatch();
        subscribers_->Send(payload(1));
        co_return;
    }());
    EXPECT_EQ(early.ReadMessage(200ms), std::nullopt) << "sent before the batch closed";
    test_support::BlockingWebsocketClient joiner(service_->Port()); // joins while the batch is open
    ASSERT_TRUE(joiner.HandshakeOk());
    // The answer to the handshake may arrive before the relay has listed the joiner.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (subscribers_->Listed() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(subscribers_->Listed(), 2u);
    service_->Run([&]() -> boost::asio::awaitable<void> {
        subscribers_->Send(payload(2));
        subscribers_->CloseBatch();
        co_return;
    }());
    for (auto* client : {&early, &joiner}) {
        if (client == &joiner) {
            EXPECT_EQ(client->ReadMessage(2s), std::optional<std::string>("{\"n\":0}\n"));
        }
        EXPECT_EQ(client->ReadMessage(2s), std::optional<std::string>("{\"n\":1}\n"));
        EXPECT_EQ(client->ReadMessage(2s), std::optional<std::string>("{\"n\":2}\n"));
        EXPECT_EQ(client->ReadMessage(200ms), std::nullopt);
    }
}

TEST_F(WebsocketJoin, LargePayloadsArriveWhole)
{
    test_support::BlockingWebsocketClient client(service_->Port());
    ASSERT_TRUE(client.HandshakeOk());
    // Message sizes on both sides of each length encoding: 7-bit, 16-bit and 64-bit.
    for (std::size_t size : {125u, 126u, 300u, 65535u, 65536u, 70000u}) {
        std::string line = R"({"p":")" + std::string(size - 9, 'x') + "\"}\n";
        ASSERT_EQ(line.size(), size);
        // The larger messages do not fit the kernel's buffers: the connection writes the rest as the
        // client reads.
        Send(std::make_shared<const quorvel::StatusPayload>(line.substr(0, size - 1)));
        std::optional<std::string> message = client.ReadMessage(5s);
        ASSERT_TRUE(message.has_value()) << size;
        EXPECT_EQ(message->size(), size);
        EXPECT_TRUE(*message == line) << size; // not printed: too long to read
    }
}

} // namespace
