#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "platform/http/handler.hpp"
#include "quorvel/join_admission.hpp"
#include "quorvel/stream_subscribers.hpp"

namespace quorvel {

struct StreamSubscriptionSettings {
    // Joins are refused (503) once the subscribers (of every kind sharing the count of places) would
    // leave fewer descriptors than this for producers, probes, pushes and files; 0 turns the check off.
    std::size_t descriptorReserve = 0;
};

// How a request is turned into a subscriber's stream.
enum class StreamProtocol {
    Websocket,   // "/subscribe_ws": the RFC 6455 handshake
    EventStream, // "/subscribe_sse": an answer with an event stream that the connection keeps open
};

// The endpoint of one kind of subscribers that hold a connection open: admits the join, answers the
// protocol's way and has the connection join the subscribers, which watch it until it ends.
class StreamSubscriptionHandler : public platform::http::HttpHandler {
public:
    StreamSubscriptionHandler(StreamSubscribers& subscribers, StreamProtocol protocol,
                              StreamSubscriptionSettings settings = {})
        : subscribers_(subscribers), protocol_(protocol),
          admission_(subscribers, settings.descriptorReserve,
                     protocol == StreamProtocol::Websocket ? "websocket" : "SSE")
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

    // For the joins from now on; on the io thread that serves the requests.
    void SetDescriptorReserve(std::size_t descriptors) { admission_.SetDescriptorReserve(descriptors); }

private:
    // Answers the protocol's way and takes the connection over from the server.
    boost::asio::awaitable<platform::Result<platform::http::HijackedConnection>> open(
        platform::http::ResponseWriter& writer, const platform::http::Request& request);

    StreamSubscribers& subscribers_;
    StreamProtocol protocol_;
    JoinAdmission admission_;
};

} // namespace quorvel
