#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/error.hpp"
#include "platform/http/context.hpp"

namespace platform::http {

using RequestHeader = boost::beast::http::request_header<>;

// A body longer than the reader's limit; the body is then not read, or only up to the limit.
extern const Error ErrBodyTooLarge;

// Reads the body of the request being served; implemented by the server's connection.
class BodyReader {
public:
    static constexpr std::uint64_t noLimit = std::numeric_limits<std::uint64_t>::max();

    virtual ~BodyReader() = default;
    // The whole body (moved out: a second call returns it empty), ErrBodyTooLarge when it is longer
    // than limit bytes, or "read failed"-kind errors.
    virtual boost::asio::awaitable<Result<std::string>> ReadBody(std::uint64_t limit) = 0;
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

    boost::asio::awaitable<Result<std::string>> ReadBody() const { return body_->ReadBody(BodyReader::noLimit); }
    // A client may announce or send any length: a handler that keeps the body in memory sets a limit.
    boost::asio::awaitable<Result<std::string>> ReadBody(std::uint64_t limit) const { return body_->ReadBody(limit); }

private:
    const RequestHeader* header_;
    std::string_view encodedPath_;
    boost::asio::ip::tcp::endpoint remote_;
    BodyReader* body_;
    Context context_;
};

} // namespace platform::http
