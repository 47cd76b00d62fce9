#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/net/name_lookup.hpp"

namespace quorvel {

// How long a push may take, from the broadcast that starts it to the end of the subscriber's answer.
inline constexpr auto pushTimeLimit = std::chrono::seconds(1);

// What one push carries besides the payload.
struct PushOptions {
    std::chrono::steady_clock::time_point deadline; // for the whole push; time spent waiting counts
    std::string_view via;                           // Via value naming the relays crossed; empty: none
    platform::net::LookupSlot* lookup = nullptr;    // the subscriber's one outstanding name lookup
    // The subscriber's idle connection, kept between pushes; null: each push connects anew.
    platform::http::ConnectionSlot* connection = nullptr;
    // The endpoint's addresses as Resolve found them, so that the push goes where the caller counted it;
    // null or empty: the sender looks them up itself.
    const platform::net::Endpoints* addresses = nullptr;
};

// Delivers one encoded status payload to one classic subscriber.
class ClassicSender {
public:
    virtual ~ClassicSender() = default;
    // The addresses a push to the endpoint would connect to (an address needs no lookup; a name is
    // looked up through the slot, within the deadline), so that a destination registered under several
    // names gets each status once. Senders that connect nowhere keep this default: no addresses, and
    // each endpoint counts as a destination of its own.
    virtual boost::asio::awaitable<platform::Result<platform::net::Endpoints>> Resolve(
        boost::urls::url_view endpoint, std::chrono::steady_clock::time_point deadline,
        platform::net::LookupSlot& slot);
    // No error when the subscriber accepted the push. The payload must stay alive until this returns.
    virtual boost::asio::awaitable<platform::Error> SendToEndpoint(boost::urls::url_view endpoint,
                                                                   std::string_view payload,
                                                                   const PushOptions& options) = 0;
};

struct HttpClassicSenderSettings {
    // This relay's own port: pushes never connect to it, whatever the subscriber's name or redirects.
    std::optional<std::uint16_t> ownPort;
};

// One HTTP POST of the payload as application/json, within the push's deadline for the whole
// exchange (lookup, redirects and reading the answer included) and within the client's bounds on what
// it reads of the answer; 2xx is success.
class HttpClassicSender : public ClassicSender {
public:
    HttpClassicSender(const boost::asio::any_io_executor& executor, HttpClassicSenderSettings settings = {});
    boost::asio::awaitable<platform::Result<platform::net::Endpoints>> Resolve(
        boost::urls::url_view endpoint, std::chrono::steady_clock::time_point deadline,
        platform::net::LookupSlot& slot) override;
    boost::asio::awaitable<platform::Error> SendToEndpoint(boost::urls::url_view endpoint, std::string_view payload,
                                                           const PushOptions& options) override;

private:
    platform::http::Client client;
    platform::net::NameLookup names_;
};

} // namespace quorvel
