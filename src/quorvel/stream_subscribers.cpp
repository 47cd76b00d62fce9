#include "quorvel/stream_subscribers.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

namespace quorvel {

namespace asio = boost::asio;
using platform::net::StreamWriter;

// One thread's share of the subscribers: only that thread runs what is done here, so nothing is locked.
class StreamSubscribers::Shard : public platform::net::StreamObserver, public std::enable_shared_from_this<Shard> {
public:
    Shard(StreamSubscribers& set, asio::any_io_executor executor) : executor(std::move(executor)), set_(set) {}
    // Closes the connections still listed, so that what they still had queued lets go of them. Only
    // once no thread runs the shard any more.
    void CloseAll()
    {
        for (const Member& member : connections_) (void)member.stream->Close();
    }

    const asio::any_io_executor executor;
    // Subscribers on this shard or on their way to it: raised by the dispatch thread before it hands
    // the joiner over, lowered here when one leaves. While it is 0 the shard is handed nothing.
    std::atomic<std::size_t> members{0};

    // Lists the connection and writes it the status it is to start with (none: nothing).
    void Join(const std::shared_ptr<StreamWriter>& connection, std::string userAgent, const SharedFrame& initial)
    {
        connections_.push_back(Member{connection, std::move(userAgent), connection->LastActivity()});
        ++set_.listed_;
        if (set_.settings_.metrics != nullptr) set_.settings_.metrics->SubscriberJoined(set_.format_.kind);
        if (goingAway_) {
            connection->GoAway();
        } else if (initial) {
            connection->Send(initial);
        }
        connection->StartReading(this);
    }

    void Write(const std::vector<Handed>& statuses)
    {
        // Each subscriber's queue takes the whole hand-over, then is written in one system call.
        platform::net::WriteBatch batch;
        platform::net::WriteBatch* scope = statuses.size() > 1 ? &batch : nullptr;
        const auto now = std::chrono::steady_clock::now();
        for (const Handed& handed : statuses) {
            // The subscribers' queues share a reference of this shard's own: their copies count on a block
            // that no other thread touches, where those of every shard on the frame's own block would
            // contend for one cache line.
            const SharedFrame frame(std::make_shared<SharedFrame>(handed.frame), handed.frame.get());
            if (logging::IsEnabled(logging::Severity::Debug)) {
                for (std::size_t index = 0; index < connections_.size(); ++index) {
                    logging::Debug("Sending message to connection {} {}", index,
                                   connections_[index].stream->RemoteAddress());
                }
            }
            const auto count =
                handed.payload ? platform::net::MessageCount::Counted : platform::net::MessageCount::Uncounted;
            for (const Member& member : connections_) member.stream->Send(frame, scope, count, now);
        }
        batch.Close();
    }

    void GoAway()
    {
        goingAway_ = true;
        for (const Member& member : connections_) member.stream->GoAway();
    }

    void Describe(std::vector<StreamSubscriberView>& into) const
    {
        for (const Member& member : connections_) {
            into.push_back(StreamSubscriberView{set_.format_.kind, member.stream->RemoteAddress(), member.userAgent,
                                                member.since, member.stream->MessagesWritten(),
                                                member.stream->LastActivity()});
        }
    }

    void CheckPeers(std::chrono::steady_clock::duration interval)
    {
        // A connection given up on closes at most; it leaves the list only when its read ends, later.
        const auto now = std::chrono::steady_clock::now();
        for (const Member& member : connections_) member.stream->CheckPeer(now, interval);
    }

    // The timer WatchPeers sleeps on, while it does; woken when the interval changes.
    asio::steady_timer* watchTimer = nullptr;

private:
    void PeerClosing(StreamWriter&, int code, std::string_view reason) override
    {
        logging::Info("Websocket connection closed ({} {})", code, reason);
    }

    void ReadEnded(StreamWriter& stream, const platform::Error& why) override
    {
        auto kept = stream.shared_from_this(); // the list may hold the last other reference
        auto listedAt = std::find_if(connections_.begin(), connections_.end(),
                                     [&kept](const Member& member) { return member.stream == kept; });
        RelayMetrics* metrics = set_.settings_.metrics;
        if (stream.Stopped() != platform::net::StreamStop::None) {
            if (metrics != nullptr) metrics->SubscriberDropped(set_.format_.kind, stream.Stopped());
            // A silent peer is no failed send: the end's own record below says why it was dropped.
            if (stream.Stopped() != platform::net::StreamStop::PeerSilent) {
                logging::Warning(logging::ErrorField(stream.StopError()), "failed to send update to {}",
                                 stream.RemoteAddress());
            }
        }
        set_.format_.ended(stream.RemoteAddress(), why);
        if (listedAt != connections_.end()) {
            connections_.erase(listedAt); // keeps the order of the others
            --members;
            --set_.listed_;
            set_.ReleasePlace();
            if (metrics != nullptr) metrics->SubscriberLeft(set_.format_.kind);
        }
        if (platform::Error error = stream.Close()) logging::Debug(logging::ErrorField(error), "Close() failed");
        logging::Debug("Ending monitorTask for connection from {}", stream.RemoteAddress());
    }

    struct Member {
        std::shared_ptr<StreamWriter> stream;
        std::string userAgent;
        std::chrono::system_clock::time_point since;
    };

    StreamSubscribers& set_;
    std::vector<Member> connections_;
    bool goingAway_ = false;
};

StreamSubscribers::StreamSubscribers(const asio::any_io_executor& executor, StreamFormat format,
                                     StreamSubscriberSettings settings)
    : executor_(executor), format_(format), settings_(std::move(settings)),
      places_(settings_.places != nullptr ? *settings_.places : ownPlaces_),
      pingInterval_(settings_.pingInterval.count()), latest_(settings_.now),
      lastSend_(std::chrono::steady_clock::now().time_since_epoch().count())
{
    if (settings_.shards.empty()) settings_.shards.push_back(executor_);
    for (const auto& shardExecutor : settings_.shards) shards_.push_back(std::make_shared<Shard>(*this, shardExecutor));
}

StreamSubscribers::~StreamSubscribers()
{
    for (const auto& shard : shards_) shard->CloseAll();
}

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Back to the first byte of the sequence that would be cut (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void StreamSubscribers::Join(platform::http::HijackedConnection connection, std::string remote,
                             std::optional<EventId> peerHas, std::string_view userAgent)
{
    std::shared_ptr<Shard> shard = *std::min_element(shards_.begin(), shards_.end(), [](const auto& a, const auto& b) {
        return a->members < b->members;
    });
    asio::ip::tcp::socket socket = std::move(connection.socket);
    if (settings_.peerTimeouts) {
        // A peer that vanishes without a word is found by the kernel even while nothing is written to it.
        if (platform::Error error = platform::net::WatchPeer(socket.native_handle(), *settings_.peerTimeouts)) {
            logging::Debug(logging::ErrorField(error), "keep-alive for {} not set", remote);
        }
    }
    if (socket.get_executor() != shard->executor) {
        // The shard's thread is the only one to touch the connection from now on.
        boost::system::error_code ec;
        auto protocol = socket.local_endpoint(ec).protocol();
        asio::ip::tcp::socket moved(shard->executor);
        if (!ec) moved.assign(protocol, socket.release(ec), ec);
        if (ec) {
            logging::Warning(logging::ErrorField(ec.message()), "failed to hand {} over to its thread", remote);
            ReleasePlace();
            return;
        }
        socket = std::move(moved);
    }
    auto stream = format_.open(std::move(socket), std::move(remote), std::move(connection.ticket),
                               platform::net::StreamLimits{settings_.writeTimeLimit, settings_.maxBacklog});
    // The shard gets the joiner behind every status handed over so far and ahead of every later one:
    // the latest of those is the one it starts with.
    SharedFrame initial;
    if (SharedStatusPayload latest = latest_.Fresh(); latest && !PeerHas(peerHas, latest->Id())) {
        if (!latestFrame_) latestFrame_ = format_.frame(*latest);
        initial = latestFrame_;
    }
    ++shard->members;
    asio::dispatch(shard->executor,
                   [shard, stream = std::move(stream), agent = std::string(CutUtf8(userAgent, maxUserAgentBytes)),
                    initial]() mutable { shard->Join(stream, std::move(agent), initial); });
}

asio::awaitable<std::vector<StreamSubscriberView>> StreamSubscribers::describeShard(std::shared_ptr<Shard> shard)
{
    std::vector<StreamSubscriberView> views;
    shard->Describe(views);
    co_return views;
}

asio::awaitable<std::vector<StreamSubscriberView>> StreamSubscribers::Describe()
{
    std::vector<StreamSubscriberView> all;
    for (const auto& shard : shards_) {
        // Runs on the shard's thread; the answer comes back on this coroutine's executor. The shard is
        // a parameter, not a capture: a coroutine lambda's captures do not live in its frame.
        auto part = co_await asio::co_spawn(shard->executor, describeShard(shard), asio::use_awaitable);
        all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    co_return all;
}

void StreamSubscribers::Send(SharedStatusPayload payload)
{
    batch_.push_back(Handed{std::move(payload), nullptr});
    if (!batching_) CloseBatch();
}

void StreamSubscribers::CloseBatch()
{
    batching_ = false;
    if (batch_.empty()) return;
    std::vector<Handed> statuses;
    statuses.swap(batch_);
    // Frames are made when a subscriber needs them: a kind nobody subscribes to costs nothing per status.
    const bool anyone =
        std::any_of(shards_.begin(), shards_.end(), [](const auto& shard) { return shard->members > 0; });
    for (Handed& handed : statuses) {
        if (anyone) handed.frame = format_.frame(*handed.payload);
        latest_.Store(handed.payload);
        latestFrame_ = handed.frame; // none: made when someone joins
    }
    if (anyone) handOver(std::move(statuses));
}

void StreamSubscribers::handOver(std::vector<Handed> statuses)
{
    lastSend_ = std::chrono::steady_clock::now().time_since_epoch().count();
    auto shared = std::make_shared<const std::vector<Handed>>(std::move(statuses));
    // The other threads are woken first: the shard of the thread that hands over is written inline, and
    // handed over before them it would keep them waiting for all of its own writes.
    for (const bool own : {false, true}) {
        for (const auto& shard : shards_) {
            if (shard->members == 0) continue; // nobody to write: the thread is not woken
            if ((shard->executor == executor_) != own) continue;
            asio::dispatch(shard->executor, [shard, shared] { shard->Write(*shared); });
        }
    }
}

asio::any_io_executor StreamSubscribers::ShardExecutor(std::size_t shard) const { return shards_.at(shard)->executor; }

void StreamSubscribers::SetPingInterval(std::chrono::steady_clock::duration interval)
{
    pingInterval_.store(interval.count(), std::memory_order_relaxed);
    for (const auto& shard : shards_) {
        asio::dispatch(shard->executor, [shard] {
            if (shard->watchTimer != nullptr) shard->watchTimer->cancel();
        });
    }
}

asio::awaitable<void> StreamSubscribers::WatchPeers(std::size_t index)
{
    std::shared_ptr<Shard> shard = shards_.at(index);
    asio::steady_timer timer(shard->executor);
    shard->watchTimer = &timer;
    for (;;) {
        const auto interval = PingInterval();
        if (interval > std::chrono::steady_clock::duration::zero()) {
            timer.expires_after(interval / peerChecksPerInterval);
        } else {
            timer.expires_at(std::chrono::steady_clock::time_point::max()); // until pings are turned on
        }
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) break;
            continue; // woken by SetPingInterval: sleep again by the new interval
        }
        shard->CheckPeers(PingInterval());
    }
    shard->watchTimer = nullptr;
}

void StreamSubscribers::GoAway()
{
    for (const auto& shard : shards_) asio::dispatch(shard->executor, [shard] { shard->GoAway(); });
}

asio::awaitable<void> StreamSubscribers::KeepIdleAlive(SharedFrame frame, std::chrono::steady_clock::duration interval)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto due =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastSend_.load())) + interval;
        if (due <= std::chrono::steady_clock::now()) {
            std::vector<Handed> keepAlive;
            keepAlive.push_back(Handed{nullptr, frame});
            handOver(std::move(keepAlive));
            due = std::chrono::steady_clock::now() + interval;
        }
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

} // namespace quorvel
