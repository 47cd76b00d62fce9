#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/hijacked_connection.hpp"
#include "platform/net/peer_timeouts.hpp"
#include "platform/net/stream_writer.hpp"
#include "quorvel/event_id.hpp"
#include "quorvel/latest_status.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/status_payload.hpp"
#include "quorvel/subscriber_places.hpp"

namespace quorvel {

// How long the oldest status a subscriber has not been written yet may wait: long enough for a large
// status over a slow on-board link; a subscriber that falls further behind is dropped.
inline constexpr auto websocketWriteTimeLimit = std::chrono::seconds(5);
// How many bytes of statuses may wait for one subscriber before it is dropped (a status shared by many
// subscribers counts its bytes once for each, but is held once).
inline constexpr std::size_t defaultSubscriberBacklog = 4096 * 1024;

using SharedFrame = platform::net::SharedBytes;

// At most this many bytes of a subscriber's User-Agent are kept (it is the peer's text, shown to
// operators).
inline constexpr std::size_t maxUserAgentBytes = 256;

// One subscriber as an operator sees it, read on the thread that owns its connection.
struct StreamSubscriberView {
    StreamKind kind = StreamKind::Websocket;
    std::string peer;      // "192.0.2.5:40000"
    std::string userAgent; // as the joining request said, cut to maxUserAgentBytes; empty: none
    std::chrono::system_clock::time_point connectedSince;
    std::uint64_t statusesWritten = 0; // statuses whose last byte the kernel took (keep-alives are none)
    std::chrono::system_clock::time_point lastActivity; // bytes last written to or read from it
};

// The head of text that fits in maxBytes without cutting a UTF-8 sequence in two.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// How often a shard looks at its connections per ping interval: a quiet peer is pinged at most a
// quarter of an interval late and dropped at most half an interval late.
inline constexpr int peerChecksPerInterval = 4;

struct StreamSubscriberSettings {
    std::chrono::steady_clock::duration writeTimeLimit = websocketWriteTimeLimit;
    StatusClock now = SteadyClock();
    RelayMetrics* metrics = nullptr; // counts joins, leaves and drops
    // The count of places this set shares with other kinds; none: a count of its own.
    SubscriberPlaces* places = nullptr;
    std::size_t maxBacklog = defaultSubscriberBacklog; // bytes
    // The threads connections are spread over (see StreamSubscribers); none: the set's own executor.
    std::vector<boost::asio::any_io_executor> shards = {};
    // How long a quiet peer is left alone before it is pinged (kinds that can be pinged, see WatchPeers);
    // zero: pings are off. SetPingInterval changes it.
    std::chrono::steady_clock::duration pingInterval = std::chrono::steady_clock::duration::zero();
    // The kernel's keep-alive and user timeouts for every connection that joins; none: the system's.
    std::optional<platform::net::PeerTimeouts> peerTimeouts = platform::net::PeerTimeouts{};
};

// What one kind of subscribers is: its name in the metrics, a status as it goes on the wire (made once
// per status and written unchanged to each of them), its connection, and what its log says.
struct StreamFormat {
    StreamKind kind;
    SharedFrame (*frame)(const StatusPayload& payload);
    std::shared_ptr<platform::net::StreamWriter> (*open)(boost::asio::ip::tcp::socket socket, std::string remote,
                                                         platform::net::SocketTicket ticket,
                                                         platform::net::StreamLimits limits);
    // Logs that a subscriber's stream ended, and why.
    void (*ended)(const std::string& remote, const platform::Error& why);
};

// The subscribers of one kind that hold a connection open. Connections are spread over shards, one
// per thread that writes them; a shard owns its connections (listed in the order they joined) and is
// the only thread that touches them. Statuses are handed to each shard once, in order; a shard puts the
// one shared frame into each subscriber's own queue and returns, so that nobody waits for a slow
// subscriber. A joiner gets the shard's latest status (when fresh) and then each status once and in
// order; a subscriber that falls too far behind is dropped by its writer.
class StreamSubscribers {
public:
    StreamSubscribers(const boost::asio::any_io_executor& executor, StreamFormat format,
                      StreamSubscriberSettings settings = {});
    // Closes the connections still listed; the threads of the shards must have stopped, and their
    // io_contexts must still be there.
    ~StreamSubscribers();
    StreamSubscribers(const StreamSubscribers&) = delete;
    StreamSubscribers& operator=(const StreamSubscribers&) = delete;

    // A place for one more subscriber while fewer than `places` are taken (by every kind that shares the
    // count); given back when it leaves, or by ReleasePlace when the join does not happen.
    bool TakePlace(std::size_t places) { return places_.Take(places); }
    void ReleasePlace() { places_.Release(); }
    std::size_t PlacesTaken() const { return places_.Taken(); }

    // Join, Send, OpenBatch, CloseBatch and KeepIdleAlive run on the dispatch loop's thread (the
    // relay's io thread, which also serves the subscription requests): what one of them hands a shard
    // is queued there in the order they ran.

    // Hands the connection (with its place taken) to the shard with the fewest subscribers, which
    // lists it, writes it the latest status handed over if fresh enough and unless the peer has it
    // already (PeerHas: an id of the same run, not older), and watches it until it ends. Returns at once.
    // userAgent is kept (cut to maxUserAgentBytes) for Describe.
    void Join(platform::http::HijackedConnection connection, std::string remote,
              std::optional<EventId> peerHas = std::nullopt, std::string_view userAgent = {});
    // The backlog bound of the subscribers that join from now on; those joined keep theirs.
    void SetMaxBacklog(std::size_t bytes) { settings_.maxBacklog = bytes; }

    // Every listed subscriber, in the order of the shards and their joins: each shard's thread reads its
    // own connections (nothing is locked), and the answer is gathered on the caller's executor.
    boost::asio::awaitable<std::vector<StreamSubscriberView>> Describe();

    // Hands the status to every shard that has subscribers, or, while a batch is open, keeps it for the
    // batch's close. Never waits for a subscriber.
    void Send(SharedStatusPayload payload);
    // Statuses sent until CloseBatch reach each shard together and go to each subscriber in as few
    // system calls as its queue allows.
    void OpenBatch() { batching_ = true; }
    void CloseBatch();

    // Writes the frame to every listed connection each time the interval passes without a status;
    // runs until cancelled.
    boost::asio::awaitable<void> KeepIdleAlive(SharedFrame frame, std::chrono::steady_clock::duration interval);

    // Asks each connection of one shard (0 to Shards() - 1) whether its peer is still there
    // (StreamWriter::CheckPeer), a few times per ping interval, on the shard's own executor (spawn it
    // there); sleeps while pings are off; runs until cancelled.
    boost::asio::awaitable<void> WatchPeers(std::size_t shard);
    std::size_t Shards() const { return shards_.size(); }
    boost::asio::any_io_executor ShardExecutor(std::size_t shard) const;
    // The ping interval from now on (zero: off); call from any thread. Each shard reads it at its next
    // look, and a shard asleep (pings off) or looking rarely is woken so that a change counts at once.
    void SetPingInterval(std::chrono::steady_clock::duration interval);
    std::chrono::steady_clock::duration PingInterval() const
    {
        return std::chrono::steady_clock::duration(pingInterval_.load(std::memory_order_relaxed));
    }

    // The relay is going away: every listed subscriber, and every one that joins from now on, is told
    // so; each leaves once its peer has answered. Call from any thread.
    void GoAway();
    // Subscribers listed now.
    std::size_t Listed() const { return listed_.load(); }

private:
    class Shard;
    struct Handed {
        SharedStatusPayload payload; // none: a frame that is no status (a keep-alive comment)
        SharedFrame frame;
    };
    void handOver(std::vector<Handed> statuses);
    static boost::asio::awaitable<std::vector<StreamSubscriberView>> describeShard(std::shared_ptr<Shard> shard);

    boost::asio::any_io_executor executor_;
    StreamFormat format_;
    StreamSubscriberSettings settings_;
    SubscriberPlaces ownPlaces_;
    SubscriberPlaces& places_;
    std::atomic<std::size_t> listed_{0};
    std::atomic<std::chrono::steady_clock::rep> pingInterval_; // the one place the interval is kept
    std::vector<std::shared_ptr<Shard>> shards_;

    // The dispatch loop's side.
    bool batching_ = false;
    std::vector<Handed> batch_;
    LatestStatus latest_;                                  // the latest status handed over, for joiners
    SharedFrame latestFrame_;                              // the same as it goes on the wire, made once
    std::atomic<std::chrono::steady_clock::rep> lastSend_; // of a status or a keep-alive frame
};

} // namespace quorvel
