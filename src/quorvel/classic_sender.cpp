/*
 * Sends one push as an HTTP POST and reduces the outcome to a single error value. Settings fixed
 * for the relay go into the client at construction, while the deadline, Via value and slots come
 * with each call.
 */
#include "quorvel/classic_sender.hpp"

#include <fmt/format.h>

namespace quorvel {

namespace {

platform::http::ClientSettings ClientSettingsFor(const HttpClassicSenderSettings& settings)
{
    platform::http::ClientSettings client;
    client.timeLimit = pushTimeLimit;
    client.refusedLocalPort = settings.ownPort;
    return client;
}

} // namespace

HttpClassicSender::HttpClassicSender(const boost::asio::any_io_executor& executor, HttpClassicSenderSettings settings)
    : client(executor, ClientSettingsFor(settings))
{
}

// The slots are borrowed pointers, so their owner must keep them alive until the push ends.
boost::asio::awaitable<platform::Error> HttpClassicSender::SendToEndpoint(boost::urls::url_view endpoint,
                                                                          std::string_view payload,
                                                                          const PushOptions& options)
{
    platform::http::PostOptions post;
    post.deadline = options.deadline;
    if (!options.via.empty()) post.headers.emplace_back("Via", std::string(options.via));
    post.lookupSlot = options.lookup;
    post.connectionSlot = options.connection;
    auto status = co_await client.Post(endpoint, "application/json", payload, post);
    if (!status) co_return status.error();
    // A failed exchange has already returned its own error above. Here an answer did arrive: 204
    // passes, while 404 becomes "request failed with status 404".
    if (*status < 200 || *status > 299) {
        co_return platform::Error::New(fmt::format("request failed with status {}", *status));
    }
    co_return platform::Error();
}

} // namespace quorvel
