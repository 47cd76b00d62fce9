#include "quorvel/classic_subscriptions.hpp"

#include "logging/log.hpp"
#include "mssupport/json_request.hpp"
#include "platform/task.hpp"
#include "quorvel/websocket_subscriptions.hpp"

namespace quorvel {

namespace asio = boost::asio;

std::unique_ptr<ClassicSubscriptionHandler> NewClassicSubscriptionHandler(const asio::any_io_executor& executor,
                                                                          ClassicSender& sender)
{
    return std::make_unique<ClassicSubscriptionHandler>(executor, sender);
}

ClassicSubscriptionHandler::ClassicSubscriptionHandler(const asio::any_io_executor& executor, ClassicSender& sender,
                                                       ClassicSubscriptionSettings settings)
    : executor_(executor), sender_(sender), settings_(std::move(settings))
{
}

asio::awaitable<void> ClassicSubscriptionHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                            const platform::http::Request& request)
{
    auto body = co_await mssupport::ReadJsonBody(request);
    if (!body) {
        mssupport::ErrorResponse(writer, 400, "Failed to process payload: " + body.error().Text());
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

    std::lock_guard lock(subscriptionsMutex_);
    logging::Info("New classic client {}", std::string_view(url->buffer()));
    subscriptions_.insert_or_assign(subscriber->String(), *subscriber);
    writer.WriteHeader(200);
    platform::Spawn(executor_, initialPush(std::move(url).value()), "initial push");
}

asio::awaitable<void> ClassicSubscriptionHandler::initialPush(boost::urls::url url)
{
    SharedStatusPayload payload;
    {
        std::lock_guard lock(subscriptionsMutex_);
        bool fresh = lastUpdate_ && settings_.now() - *lastUpdate_ <= initialPayloadMaxAge;
        if (!fresh) co_return;
        payload = currentPayload_;
    }
    if (platform::Error error = co_await sender_.SendToEndpoint(url, payload->Json())) {
        logging::Warning(logging::ErrorField(error), "failed to send update to endpoint {}",
                         std::string_view(url.buffer()));
    }
}

asio::awaitable<void> ClassicSubscriptionHandler::Broadcast(SharedStatusPayload payload)
{
    std::lock_guard lock(subscriptionsMutex_);
    currentPayload_ = payload;
    lastUpdate_ = settings_.now();
    // The payload carries its encoding, made once; every push shares it.
    for (const auto& [key, subscriber] : subscriptions_) {
        platform::Spawn(executor_, broadCastToSubscriber(subscriber, payload), "classic push");
    }
    co_return;
}

asio::awaitable<void> ClassicSubscriptionHandler::broadCastToSubscriber(SubscriptionData subscriber,
                                                                        SharedStatusPayload buffer)
{
    auto url = subscriber.GetHttpUrl(); // passed the same step at registration
    if (!url) co_return;
    logging::Debug("Sending message to {}", std::string_view(url->buffer()));
    if (platform::Error error = co_await sender_.SendToEndpoint(*url, buffer->Json())) {
        logging::Warning(logging::ErrorField(error), "failed to send update to endpoint {}",
                         std::string_view(url->buffer()));
    }
}

} // namespace quorvel
