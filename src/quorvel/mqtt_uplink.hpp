#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/mqtt/client.hpp"
#include "platform/mqtt/waiter.hpp"
#include "quorvel/broadcaster.hpp"
#include "quorvel/config.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/reconnect_backoff.hpp"
#include "quorvel/uplink_queue.hpp"

namespace quorvel {

// The unit the relay runs on, as the start logs it.
struct UnitIdentity {
    std::string type;
    std::string number;
    std::string subtype; // empty: none set
};

// The uplink's configuration with the password read (at start; it is never logged).
struct MqttUplinkSettings {
    MqttUplinkConfig config;
    BrokerAddress broker;
    std::string password;
};
platform::Result<MqttUplinkSettings> ReadMqttUplinkSettings(const MqttUplinkConfig& config);

// The fleet uplink: every status also to an MQTT broker, with the unit's availability as a retained
// "online" and, as its last will, "offline".
//
// It runs on a thread of its own rather than on the relay's io_context: libmosquitto connects (name
// lookup, TCP, TLS handshake) only blocking, and a broker far away or gone must never hold up the one
// thread that serves producers and subscribers. Broadcast only queues and wakes that thread, which
// sleeps on the broker's socket and a wake-up descriptor: an idle uplink wakes once a second for the
// library's keep-alive and nothing else.
class MqttUplink : public Broadcaster {
public:
    MqttUplink(MqttUplinkSettings settings, RelayMetrics* metrics);
    ~MqttUplink() override;
    MqttUplink(const MqttUplink&) = delete;
    MqttUplink& operator=(const MqttUplink&) = delete;

    // Queues the status and returns at once.
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override;

    // Connects once the unit's identity is known (it names the topics and the client); statuses queue
    // until then.
    void Start(const UnitIdentity& identity);
    std::size_t QueueLength() const { return queue_.Size(); }
    // Says "offline" to a broker that is there, and ends the thread. False: the thread is still inside a
    // blocking connect at the deadline (a broker that does not answer); it has been left running, and the
    // uplink must then outlive the process rather than be destroyed.
    bool Stop(std::chrono::steady_clock::time_point deadline);

private:
    using Session = platform::mqtt::Client;

    void run();
    std::unique_ptr<Session> connect();
    void serve(Session& session);
    bool publishQueued(Session& session);
    void confirmed(int messageId);
    void requeueUnconfirmed();
    void linkUp();
    void linkLasted();
    void linkLost(const platform::Error& why);
    bool handleRefusal();
    void waitFor(std::chrono::milliseconds pause);
    void dropped(std::size_t count);

    MqttUplinkSettings settings_;
    RelayMetrics* metrics_;
    UplinkQueue queue_;
    platform::mqtt::Waiter waiter_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::promise<void> ended_;

    // The uplink thread's own.
    std::string topic_;
    std::string availabilityTopic_;
    std::string clientId_;
    ReconnectBackoff backoff_;
    std::optional<platform::mqtt::ConnectAnswer> answer_;
    std::string answerReason_;
    bool accepted_ = false;
    bool outageLogged_ = false;   // one warning per outage
    bool refusalLogged_ = false;  // one error per refusal, until the broker takes the uplink
    bool libraryMissing_ = false; // libmosquitto cannot be loaded: the uplink has given up
    std::chrono::steady_clock::time_point upSince_;
    bool lasting_ = false; // the link has stayed up for lastingLink
    int shortLinks_ = 0;   // links in a row lost before they lasted
    std::deque<std::pair<int, SharedStatusPayload>> unconfirmed_;
};

} // namespace quorvel
