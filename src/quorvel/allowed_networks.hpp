#pragma once

#include <memory>

#include "platform/http/handler.hpp"
#include "platform/net/network_list.hpp"

namespace quorvel {

// Lets requests from the listed networks through to the route; others are answered 403 with the JSON
// error body, and each refused source is logged once.
platform::http::Middleware AllowedNetworksMiddleware(std::shared_ptr<const platform::net::NetworkList> networks);

} // namespace quorvel
