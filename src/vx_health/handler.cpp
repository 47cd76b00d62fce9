/*
 * Answers the three health endpoints. The info and readiness answers come from the table carried
 * by the request's context, so they depend on middleware having put it there; the liveness answer
 * consults nothing.
 */
#include "vx_health/handler.hpp"

#include <map>

#include "platform/json/writer.hpp"
#include "vx_health/router.hpp"

namespace vx_health {

// Service "q" with a true and b false gives
// {"service_name":"q","readiness_conditions":{"a":true,"b":false}}. AppendString has to supply the
// quotes, as none are added here.
std::string EncodeInfo(const std::string& serviceName, const std::map<std::string, bool>& states)
{
    std::string body = "{\"service_name\":";
    platform::json::AppendString(body, serviceName);
    body += ",\"readiness_conditions\":{";
    bool first = true;
    for (const auto& [name, ready] : states) {
        if (!first) body += ',';
        first = false;
        platform::json::AppendString(body, name);
        body += ready ? ":true" : ":false";
    }
    body += "}}";
    return body;
}

boost::asio::awaitable<void> handler::getInfo(ResponseWriter& writer, const Request& request) const
{
    std::string body = EncodeInfo(serviceName_, GetReadinessConditionsFromCtx(request).getState());
    writer.Header().set("Content-Type", "application/json");
    writer.Write(body);
    co_return;
}

boost::asio::awaitable<void> handler::getLive(ResponseWriter& writer, const Request&) const
{
    writer.WriteHeader(200);
    co_return;
}

boost::asio::awaitable<void> handler::getReady(ResponseWriter& writer, const Request& request) const
{
    // A request without a table gets the empty one, for which AllReady is true, so the answer is
    // 200.
    writer.WriteHeader(GetReadinessConditionsFromCtx(request).AllReady() ? 200 : 500);
    co_return;
}

} // namespace vx_health
