#include "quorvel/subscribers_http_handler.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace quorvel {

namespace http = boost::beast::http;

void AppendRfc3339Utc(std::string& out, std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto seconds = floor<std::chrono::seconds>(since);
    const auto millis = duration_cast<milliseconds>(since - seconds).count();
    const std::time_t whole = seconds.count();
    std::tm parts{};
    gmtime_r(&whole, &parts);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                   parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

std::string SubscribersJson(const std::vector<StreamSubscriberView>& subscribers)
{
    std::string body = "{\"subscribers\":[";
    bool first = true;
    for (const StreamSubscriberView& subscriber : subscribers) {
        if (!first) body += ',';
        first = false;
        body += subscriber.kind == StreamKind::Websocket ? "{\"kind\":\"websocket\"" : "{\"kind\":\"sse\"";
        body += ",\"peer\":";
        platform::json::AppendString(body, subscriber.peer);
        body += ",\"user_agent\":";
        platform::json::AppendString(body, subscriber.userAgent);
        body += ",\"connected_since\":\"";
        AppendRfc3339Utc(body, subscriber.connectedSince);
        body += "\",\"statuses_written\":";
        body += std::to_string(subscriber.statusesWritten);
        body += ",\"last_activity\":\"";
        AppendRfc3339Utc(body, subscriber.lastActivity);
        body += "\"}";
    }
    body += "]}";
    return body;
}

boost::asio::awaitable<void> SubscribersHttpHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                               const platform::http::Request&)
{
    std::vector<StreamSubscriberView> all = co_await websockets_.Describe();
    std::vector<StreamSubscriberView> streams = co_await eventStreams_.Describe();
    all.insert(all.end(), std::make_move_iterator(streams.begin()), std::make_move_iterator(streams.end()));
    writer.Header().set(http::field::content_type, "application/json");
    writer.Header().set(http::field::cache_control, "no-store");
    writer.Write(SubscribersJson(all));
}

} // namespace quorvel
