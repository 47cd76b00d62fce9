#pragma once

#include <memory>

#include "platform/http/handler.hpp"
#include "platform/live_value.hpp"
#include "platform/net/network_list.hpp"

namespace quorvel {

// Lets requests from the networks in place when they arrive through to the route (every request while
// there are none); others are answered 403 with the JSON error body, and each refused source is logged
// once. The networks must outlive the middleware.
platform::http::Middleware AllowedNetworksMiddleware(const platform::LiveValue<platform::net::NetworkList>& networks);

} // namespace quorvel
