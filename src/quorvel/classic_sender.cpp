#include "quorvel/classic_sender.hpp"

#include <fmt/format.h>

namespace quorvel {

namespace {
constexpr auto pushTimeLimit = std::chrono::seconds(1);
} // namespace

HttpClassicSender::HttpClassicSender(const boost::asio::any_io_executor& executor)
    : client(executor, platform::http::ClientSettings{pushTimeLimit})
{
}

std::unique_ptr<HttpClassicSender> NewHttpClassicSender(const boost::asio::any_io_executor& executor)
{
    return std::make_unique<HttpClassicSender>(executor);
}

boost::asio::awaitable<platform::Error> HttpClassicSender::SendToEndpoint(boost::urls::url_view endpoint,
                                                                          std::string_view payload)
{
    auto status = co_await client.Post(endpoint, "application/json", payload);
    if (!status) co_return status.error();
    if (*status < 200 || *status > 299) {
        co_return platform::Error::New(fmt::format("request failed with status {}", *status));
    }
    co_return platform::Error();
}

} // namespace quorvel
