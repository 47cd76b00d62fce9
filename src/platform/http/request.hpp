#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/error.hpp"
#include "platform/http/context.hpp"

namespace platform::http {

using RequestHeader = boost::beast::http::request_header<>;

// Reads the body of the request being served; implemented by the server's connection.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The whole body (moved out: a second call returns it empty), or "read failed"-kind errors.
    virtual boost::asio::awaitable<Result<std::string>> ReadBody() = 0;
};

// A request as handlers see it: the parsed header, the target's path, the peer, the context values
// added by outer layers, and the body still to be read. Copies are cheap and share everything but
// the context, so a layer that adds a value passes on a copy.
class Request {
public:
    Request(const RequestHeader& header, std::string_view encodedPath, boost::asio::ip::tcp::endpoint remote,
            BodyReader* body)
        : header_(&header), encodedPath_(encodedPath), remote_(remote), body_(body)
    {
    }

    const RequestHeader& Header() const { return *header_; }
    std::string_view Method() const { return header_->method_string(); }
    // The request target exactly as received: path, and "?" and the query when there is one.
    std::string_view Target() const { return header_->target(); }
    // The target's path as the client escaped it.
    std::string_view EncodedPath() const { return encodedPath_; }
    const boost::asio::ip::tcp::endpoint& RemoteEndpoint() const { return remote_; }

    const Context& Ctx() const { return context_; }
    Request WithContext(Context context) const
    {
        Request copy(*this);
        copy.context_ = std::move(context);
        return copy;
    }

    boost::asio::awaitable<Result<std::string>> ReadBody() const { return body_->ReadBody(); }

private:
    const RequestHeader* header_;
    std::string_view encodedPath_;
    boost::asio::ip::tcp::endpoint remote_;
    BodyReader* body_;
    Context context_;
};

} // namespace platform::http
