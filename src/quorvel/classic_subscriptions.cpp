#include "quorvel/classic_subscriptions.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include "mssupport/json_request.hpp"
#include "platform/net/own_address.hpp"

namespace quorvel {

namespace asio = boost::asio;

// Without a configured port, or with a different one, the answer is no at once.
bool ClassicSubscriptionHandler::isThisRelay(const SubscriptionData& subscriber) const
{
    if (!settings_.ownPort || subscriber.Port != *settings_.ownPort) return false;
    std::string_view host = subscriber.Address;
    // "[::1]" becomes "::1", the form make_address can parse.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.ends_with('.')) host.remove_suffix(1);
    // The suffix has 10 characters, so "a.localhost" matches but a bare ".localhost" does not.
    if (boost::beast::iequals(host, "localhost") ||
        (host.size() > 10 && boost::beast::iequals(host.substr(host.size() - 10), ".localhost"))) {
        return true;
    }
    // Other host names fail to parse and count as not this relay; no lookup is made here.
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
    // Every spelling of one address is one subscriber: the registry and the pushes see only this one.
    auto canonical = subscriber->Canonical();
    auto url = canonical ? canonical->GetHttpUrl() : platform::Result<boost::urls::url>(canonical.error());
    if (!url) {
        mssupport::ErrorResponse(writer, 400, "unable to create http url from the supplied data");
        co_return;
    }
    if (isThisRelay(*canonical)) {
        mssupport::ErrorResponse(writer, 400, "refusing to push to this relay itself");
        co_return;
    }
    if (subscribers_.Register(*canonical, *url) == ClassicSubscribers::Registration::Full) {
        mssupport::ErrorResponse(writer, 429, "too many classic subscriptions");
        co_return;
    }
    writer.WriteHeader(200);
}

} // namespace quorvel
