#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

// A handler object: serves a request given a response writer and the request.
class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& writer, const Request& request) = 0;
};

// A handler function with the same two arguments.
using HandlerFunc = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

// Takes the next handler and returns a handler that does its own work and, as a rule, calls it.
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

} // namespace platform::http
