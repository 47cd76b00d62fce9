#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/handler.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

// GET /subscribers (with the dashboard): the websocket and event stream subscribers connected now, as
// {"subscribers":[{"kind":"websocket","peer":…,"user_agent":…,"connected_since":…,
// "statuses_written":…,"last_activity":…}]}; times in RFC 3339, UTC, to the millisecond. Nothing of a
// joining request but its peer address and User-Agent is shown (no path, query or token).
class SubscribersHttpHandler : public platform::http::HttpHandler {
public:
    SubscribersHttpHandler(StreamSubscribers& websockets, StreamSubscribers& eventStreams)
        : websockets_(websockets), eventStreams_(eventStreams)
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    StreamSubscribers& websockets_;
    StreamSubscribers& eventStreams_;
};

// The answer's body for these subscribers.
std::string SubscribersJson(const std::vector<StreamSubscriberView>& subscribers);

// "2024-05-01T12:00:00.123Z".
void AppendRfc3339Utc(std::string& out, std::chrono::system_clock::time_point time);

} // namespace quorvel
