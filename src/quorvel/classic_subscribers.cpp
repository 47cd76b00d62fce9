#include "quorvel/classic_subscribers.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "platform/http/client.hpp"
#include "platform/net/name_lookup.hpp"
#include "platform/net/own_address.hpp"

namespace quorvel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
const platform::Error errPreviousPushRunning =
    platform::Error::New("time limit exceeded while the previous push was still running");
const platform::Error errNoPushSlot = platform::Error::New("time limit exceeded waiting for a free push slot");
} // namespace

// One registered subscriber with what its pushes share: the record and its URL, the turn that keeps
// its pushes one at a time, its one outstanding name lookup and its one idle connection.
struct ClassicSubscribers::Subscriber {
    // The turn has a single permit, which is what lets consecutive pushes reuse the lookup and
    // connection slots without overlapping.
    Subscriber(const asio::any_io_executor& executor, SubscriptionData record, boost::urls::url address)
        : data(std::move(record)), url(std::move(address)), turn(executor, 1)
    {
    }
    const SubscriptionData data;
    const boost::urls::url url;
    platform::AsyncSemaphore turn;
    platform::net::LookupSlot lookup;
    platform::http::ConnectionSlot connection;
};

// The addresses that the pushes of one status go to, so that each gets the status once, whatever
// names registered it.
class ClassicSubscribers::StatusDestinations {
public:
    // True, and the addresses are this push's, unless one of them has been taken by another push of
    // the same status. No addresses (a sender that knows none): always true.
    bool Take(const platform::net::Endpoints& addresses)
    {
        std::lock_guard lock(mutex_);
        for (const auto& address : addresses) {
            if (taken_.contains(Key(address))) return false;
        }
        for (const auto& address : addresses) taken_.insert(Key(address));
        return true;
    }

private:
    // An IPv4 address reached through its IPv4-mapped form is the same destination.
    static std::pair<asio::ip::address, unsigned short> Key(const asio::ip::tcp::endpoint& endpoint)
    {
        return {platform::net::Unmapped(endpoint.address()), endpoint.port()};
    }

    std::mutex mutex_;
    std::set<std::pair<asio::ip::address, unsigned short>> taken_;
};

ClassicSubscribers::ClassicSubscribers(const asio::any_io_executor& executor, ClassicSender& sender,
                                       platform::TaskGroup& tasks, ClassicSubscriberSettings settings)
    : executor_(executor), sender_(sender), tasks_(tasks), settings_(std::move(settings)),
      pushSlots_(
          std::make_shared<platform::AsyncSemaphore>(executor, std::max<std::size_t>(1, settings_.maxPushesInFlight))),
      latest_(settings_.now)
{
}

ClassicSubscribers::~ClassicSubscribers() = default;

void ClassicSubscribers::SetLimits(std::size_t maxSubscriptions, std::size_t maxPushesInFlight)
{
    {
        std::lock_guard lock(subscriptionsMutex_);
        settings_.maxSubscriptions = maxSubscriptions;
    }
    if (maxPushesInFlight == settings_.maxPushesInFlight) return;
    settings_.maxPushesInFlight = maxPushesInFlight;
    pushSlots_ = std::make_shared<platform::AsyncSemaphore>(executor_, std::max<std::size_t>(1, maxPushesInFlight));
}

ClassicSubscribers::Registration ClassicSubscribers::Register(const SubscriptionData& subscriber,
                                                              const boost::urls::url& url)
{
    std::lock_guard lock(subscriptionsMutex_);
    const std::string key = subscriber.String();
    auto known = subscriptions_.find(key);
    if (known == subscriptions_.end() && subscriptions_.size() >= settings_.maxSubscriptions) {
        if (!fullLogged_.exchange(true)) {
            logging::Warning("refusing classic registrations: {} subscribers registered already",
                             subscriptions_.size());
        }
        return Registration::Full;
    }
    fullLogged_ = false;
    logging::Info("New classic client {}", std::string_view(url.buffer()));
    // The same key is the same address and port: the subscriber keeps its state, its turn among them.
    if (known == subscriptions_.end()) {
        known = subscriptions_.emplace(key, std::make_shared<Subscriber>(executor_, subscriber, url)).first;
    }
    if (SharedStatusPayload fresh = latest_.Fresh()) {
        tasks_.Spawn(executor_,
                     push(known->second, std::move(fresh), std::make_shared<StatusDestinations>(),
                          Clock::now() + settings_.pushTimeLimit, true),
                     "initial push");
    }
    return Registration::Registered;
}

std::size_t ClassicSubscribers::Count()
{
    std::lock_guard lock(subscriptionsMutex_);
    return subscriptions_.size();
}

asio::awaitable<void> ClassicSubscribers::Send(SharedStatusPayload payload)
{
    std::lock_guard lock(subscriptionsMutex_);
    latest_.Store(payload);
    const Clock::time_point deadline = Clock::now() + settings_.pushTimeLimit;
    // The payload carries its encoding, made once; every push shares it.
    auto destinations = std::make_shared<StatusDestinations>();
    for (const auto& [key, subscriber] : subscriptions_) {
        tasks_.Spawn(executor_, push(subscriber, payload, destinations, deadline, false), "classic push");
    }
    co_return;
}

asio::awaitable<void> ClassicSubscribers::push(std::shared_ptr<Subscriber> subscriber, SharedStatusPayload payload,
                                               std::shared_ptr<StatusDestinations> destinations,
                                               Clock::time_point deadline, bool initial)
{
    const std::string_view url = subscriber->url.buffer();
    auto failed = [url](const platform::Error& error) {
        logging::Warning(logging::ErrorField(error), "failed to send update to endpoint {}", url);
    };
    // A push cut short because the relay stops is no subscriber's failure.
    auto stopping = [](asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; };

    RelayMetrics* metrics = settings_.metrics;
    auto count = [metrics](PushResult result, Clock::time_point started) {
        if (metrics != nullptr) metrics->PushFinished(result, Clock::now() - started);
    };

    auto turn = co_await subscriber->turn.Acquire(deadline);
    if (!turn) {
        if (!stopping(co_await asio::this_coro::cancellation_state)) {
            failed(errPreviousPushRunning);
            count(PushResult::NotStarted, Clock::now());
        }
        co_return;
    }
    const std::shared_ptr<platform::AsyncSemaphore> slots = pushSlots_; // outlives the permit
    auto slot = co_await slots->Acquire(deadline);
    if (!slot) {
        if (!stopping(co_await asio::this_coro::cancellation_state)) {
            failed(errNoPushSlot);
            count(PushResult::NotStarted, Clock::now());
        }
        co_return;
    }
    const Clock::time_point started = Clock::now();
    auto addresses = co_await sender_.Resolve(subscriber->url, deadline, subscriber->lookup);
    if (!addresses) {
        if (!stopping(co_await asio::this_coro::cancellation_state)) {
            failed(addresses.error());
            count(PushResult::Failed, started);
        }
        co_return;
    }
    if (!destinations->Take(*addresses)) {
        logging::Debug("Not sending message to {}: its address has it from another registration", url);
        co_return;
    }
    if (!initial) logging::Debug("Sending message to {}", url);
    PushOptions options{deadline, payload->PushVia(), &subscriber->lookup, &subscriber->connection, &*addresses};
    if (platform::Error error = co_await sender_.SendToEndpoint(subscriber->url, payload->Json(), options)) {
        if (!stopping(co_await asio::this_coro::cancellation_state)) {
            failed(error);
            count(PushResult::Failed, started);
        }
    } else {
        count(PushResult::Ok, started);
    }
}

} // namespace quorvel
