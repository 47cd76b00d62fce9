#pragma once

#include <memory>

#include "platform/http/handler.hpp"
#include "quorvel/channels.hpp"

namespace quorvel {

// Intake of status documents on "/": checks the content type and the JSON syntax, queues the raw
// body (waiting while the queue is full) and answers 204; a bad body gets 400.
class MivoStatusHttpHandler : public platform::http::HttpHandler {
public:
    explicit MivoStatusHttpHandler(StatusQueue& outgoingChannel) : outgoingChannel_(outgoingChannel) {}

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    StatusQueue& outgoingChannel_;
};

std::unique_ptr<MivoStatusHttpHandler> NewMivoStatusHttpHandler(StatusQueue& outgoingChannel);

} // namespace quorvel
