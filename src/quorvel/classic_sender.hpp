#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace quorvel {

// Delivers one encoded status payload to one classic subscriber.
class ClassicSender {
public:
    virtual ~ClassicSender() = default;
    // No error when the subscriber accepted the push. The payload must stay alive until this returns.
    virtual boost::asio::awaitable<platform::Error> SendToEndpoint(boost::urls::url_view endpoint,
                                                                   std::string_view payload) = 0;
};

// One HTTP POST of the payload as application/json, at most 1 s for the whole exchange; 2xx is success.
class HttpClassicSender : public ClassicSender {
public:
    explicit HttpClassicSender(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<platform::Error> SendToEndpoint(boost::urls::url_view endpoint,
                                                           std::string_view payload) override;

private:
    platform::http::Client client;
};

std::unique_ptr<HttpClassicSender> NewHttpClassicSender(const boost::asio::any_io_executor& executor);

} // namespace quorvel
