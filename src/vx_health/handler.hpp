#pragma once

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace vx_health {

using platform::http::Request;
using platform::http::ResponseWriter;

// The three health endpoints.
class handler {
public:
    explicit handler(std::string serviceName) : serviceName_(std::move(serviceName)) {}

    // 200 with {"service_name":…,"readiness_conditions":{…}}.
    boost::asio::awaitable<void> getInfo(ResponseWriter& writer, const Request& request) const;
    // 200, empty body, as long as the process serves HTTP.
    boost::asio::awaitable<void> getLive(ResponseWriter& writer, const Request& request) const;
    // 500 while a readiness condition is not met, else 200; empty body.
    boost::asio::awaitable<void> getReady(ResponseWriter& writer, const Request& request) const;

private:
    std::string serviceName_;
};

inline handler newHandler(std::string serviceName) { return handler(std::move(serviceName)); }

// The info body for a service name and condition states.
std::string EncodeInfo(const std::string& serviceName, const std::map<std::string, bool>& states);

} // namespace vx_health
