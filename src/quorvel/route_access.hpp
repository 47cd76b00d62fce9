#pragma once

#include <atomic>

#include "platform/live_value.hpp"
#include "platform/net/network_list.hpp"
#include "quorvel/auth/token_table.hpp"

namespace quorvel {

// Who may use which of the relay's routes, read by the routes at each request and replaced whole by a
// reload: a request is judged by the values in place when it arrives.
struct RouteAccess {
    // Networks allowed to post statuses and register classic subscribers; none or empty: everyone.
    platform::LiveValue<platform::net::NetworkList> allowedNetworks;
    // Tokens producers and subscribers must present; none: no token asked for.
    platform::LiveValue<auth::TokenTable> producerTokens;
    platform::LiveValue<auth::TokenTable> subscriberTokens;
    // The built-in dashboard and the routes that exist only with it.
    std::atomic<bool> dashboard{false};
};

} // namespace quorvel
