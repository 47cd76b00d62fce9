#include "quorvel/classic_subscriptions.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include "logging/log.hpp"
#include "mssupport/json_request.hpp"
#include "platform/net/own_address.hpp"
#include "platform/net/name_lookup.hpp"
#include "platform/task.hpp"
#include "quorvel/websocket_subscriptions.hpp"

namespace quorvel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
const platform::Error errPreviousPushRunning =
    platform::Error::New("time limit exceeded while the previous push was still running");
const platform::Error errNoPushSlot = platform::Error::New("time limit exceeded waiting for a free push slot");
} // namespace

// One registered subscriber with what its pushes share: the record and its URL, the turn that keeps
// its pushes one at a time, and its one outstanding name lookup.
struct ClassicSubscriptionHandler::Subscriber {
    Subscriber(const asio::any_io_executor& executor, SubscriptionData record, boost::urls::url address)
        : data(std::move(record)), url(std::move(address)), turn(executor, 1)
    {
    }
    const SubscriptionData data;
    const boost::urls::url url;
    platform::AsyncSemaphore turn;
    platform::net::LookupSlot lookup;
};

std::unique_ptr<ClassicSubscriptionHandler> NewClassicSubscriptionHandler(const asio::any_io_executor& executor,
                                                                          ClassicSender& sender,
                                                                          ClassicSubscriptionSettings settings)
{
    return std::make_unique<ClassicSubscriptionHandler>(executor, sender, std::move(settings));
}

ClassicSubscriptionHandler::ClassicSubscriptionHandler(const asio::any_io_executor& executor, ClassicSender& sender,
                                                       ClassicSubscriptionSettings settings)
    : executor_(executor), sender_(sender), settings_(std::move(settings)),
      pushSlots_(executor, std::max<std::size_t>(1, settings_.maxPushesInFlight))
{
}

ClassicSubscriptionHandler::~ClassicSubscriptionHandler() = default;

bool ClassicSubscriptionHandler::isThisRelay(const SubscriptionData& subscriber) const
{
    if (!settings_.ownPort || subscriber.Port != *settings_.ownPort) return false;
    std::string_view host = subscriber.Address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.ends_with('.')) host.remove_suffix(1);
    // Names other than localhost are only known after a lookup: the push itself refuses those.
    if (boost::beast::iequals(host, "localhost") ||
        (host.size() > 10 && boost::beast::iequals(host.substr(host.size() - 10), ".localhost"))) {
        return true;
    }
    boost::system::error_code notAnAddress;
    auto address = asio::ip::make_address(host, notAnAddress);
    return !notAnAddress && platform::net::IsThisHost(address);
}

asio::awaitable<void> ClassicSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                            const platform::http::Request& request)
{
    auto body = co_await mssupport::ReadJsonBody(request, settings_.maxBodySize);
    if (!body) {
        unsigned status = body.error().Is(platform::http::ErrBodyTooLarge) ? 413 : 400;
        mssupport::ErrorResponse(writer, status, "Failed to process payload: " + body.error().Text());
        co_return;
    }
    auto subscriber = DecodeSubscriptionData(*body);
    if (!subscriber) {
        mssupport::ErrorResponse(writer, 400, subscriber.error().Text());
        co_return;
    }
    auto url = subscriber->GetHttpUrl();
    if (!url) {
        mssupport::ErrorResponse(writer, 400, "unable to create http url from the supplied data");
        co_return;
    }
    if (isThisRelay(*subscriber)) {
        mssupport::ErrorResponse(writer, 400, "refusing to push to this relay itself");
        co_return;
    }

    std::lock_guard lock(subscriptionsMutex_);
    const std::string key = subscriber->String();
    auto known = subscriptions_.find(key);
    if (known == subscriptions_.end() && subscriptions_.size() >= settings_.maxSubscriptions) {
        if (!registryFullLogged_.exchange(true)) {
            logging::Warning("refusing classic registrations: {} subscribers registered already",
                             subscriptions_.size());
        }
        mssupport::ErrorResponse(writer, 429, "too many classic subscriptions");
        co_return;
    }
    registryFullLogged_ = false;
    logging::Info("New classic client {}", std::string_view(url->buffer()));
    // The same key is the same address and port: the subscriber keeps its state (and its turn).
    if (known == subscriptions_.end()) {
        known = subscriptions_.emplace(key, std::make_shared<Subscriber>(executor_, *subscriber, *url)).first;
    }
    writer.WriteHeader(200);
    platform::Spawn(executor_, initialPush(known->second, Clock::now() + settings_.pushTimeLimit), "initial push");
}

asio::awaitable<void> ClassicSubscriptionHandler::initialPush(std::shared_ptr<Subscriber> subscriber,
                                                              Clock::time_point deadline)
{
    SharedStatusPayload payload;
    {
        std::lock_guard lock(subscriptionsMutex_);
        bool fresh = lastUpdate_ && settings_.now() - *lastUpdate_ <= initialPayloadMaxAge;
        if (!fresh) co_return;
        payload = currentPayload_;
    }
    co_await push(std::move(subscriber), std::move(payload), deadline, true);
}

asio::awaitable<void> ClassicSubscriptionHandler::Broadcast(SharedStatusPayload payload)
{
    std::lock_guard lock(subscriptionsMutex_);
    currentPayload_ = payload;
    lastUpdate_ = settings_.now();
    const Clock::time_point deadline = Clock::now() + settings_.pushTimeLimit;
    // The payload carries its encoding, made once; every push shares it.
    for (const auto& [key, subscriber] : subscriptions_) {
        platform::Spawn(executor_, push(subscriber, payload, deadline, false), "classic push");
    }
    co_return;
}

asio::awaitable<void> ClassicSubscriptionHandler::push(std::shared_ptr<Subscriber> subscriber,
                                                       SharedStatusPayload payload, Clock::time_point deadline,
                                                       bool initial)
{
    const std::string_view url = subscriber->url.buffer();
    auto failed = [url](const platform::Error& error) {
        logging::Warning(logging::ErrorField(error), "failed to send update to endpoint {}", url);
    };
    auto turn = co_await subscriber->turn.Acquire(deadline);
    if (!turn) {
        failed(errPreviousPushRunning);
        co_return;
    }
    auto slot = co_await pushSlots_.Acquire(deadline);
    if (!slot) {
        failed(errNoPushSlot);
        co_return;
    }
    if (!initial) logging::Debug("Sending message to {}", url);
    PushOptions options{deadline, payload->PushVia(), &subscriber->lookup};
    if (platform::Error error = co_await sender_.SendToEndpoint(subscriber->url, payload->Json(), options)) {
        failed(error);
    }
}

} // namespace quorvel
