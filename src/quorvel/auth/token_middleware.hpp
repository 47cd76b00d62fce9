#pragma once

#include <memory>
#include <string>

#include "platform/http/context.hpp"
#include "platform/http/handler.hpp"
#include "platform/live_value.hpp"
#include "quorvel/auth/token_table.hpp"

namespace quorvel::auth {

// The name of the holder of the token a request presented, for the layers after TokenMiddleware; it
// lives as long as the request.
extern const platform::http::ContextKey<const std::string*> clientNameKey;

struct TokenMiddlewareSettings {
    // The table in place when a request arrives judges it; none: every request passes. Must outlive the
    // middleware.
    const platform::LiveValue<TokenTable>* tokens = nullptr;
    // Subscribers may present the token as ?access_token=: a browser cannot add a header to a websocket
    // or an event stream.
    bool queryCounts = false;
};

// Lets through requests that present a known bearer token, with the holder's name in the context.
// Others are answered 401 with the JSON error body and a WWW-Authenticate challenge (error
// "invalid_token" when a token was given but is not known); each refused source is logged once. No
// token is ever written to a record.
platform::http::Middleware TokenMiddleware(TokenMiddlewareSettings settings);

} // namespace quorvel::auth
