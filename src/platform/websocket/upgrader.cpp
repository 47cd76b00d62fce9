/*
 * Checks a request's websocket handshake headers and, when they pass, takes the connection over
 * from the HTTP server and writes the 101 answer on it. The checks run first because a refusal is
 * an ordinary HTTP response through the writer. Once the connection has been hijacked, a failure
 * reaches the caller only as the returned error.
 */
#include "platform/websocket/upgrader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "platform/websocket/detail/handshake.hpp"

namespace platform::websocket {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using detail::HeaderHasToken;
using detail::SwitchingProtocolsAnswer;

namespace {

// Sends the client a short generic body, while the detailed text goes only into the error handed
// back to the caller.
Error RefuseHandshake(platform::http::ResponseWriter& writer, unsigned status, std::string text)
{
    writer.Header().set("Sec-Websocket-Version", "13");
    writer.Header().set("Content-Type", "text/plain; charset=utf-8");
    writer.Header().set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(status);
    writer.Write(status == 403 ? "Forbidden\n" : "Bad Request\n");
    return Error::New(std::move(text));
}

} // namespace

// A request without an Origin header passes, as clients other than browsers commonly send none.
// Otherwise its host and port must equal the Host header, ignoring case.
bool OriginAllowed(const platform::http::RequestHeader& header)
{
    auto origin = header.find(bhttp::field::origin);
    if (origin == header.end()) return true;
    auto parsed = boost::urls::parse_uri_reference(origin->value());
    if (!parsed) return false;
    auto hostAndPort = parsed->encoded_host_and_port();
    return boost::beast::iequals(std::string_view(hostAndPort.data(), hostAndPort.size()), header[bhttp::field::host]);
}

asio::awaitable<Result<platform::http::HijackedConnection>> Upgrade(platform::http::ResponseWriter& writer,
                                                                    const platform::http::Request& request)
{
    const auto& header = request.Header();
    if (!HeaderHasToken(header, "Connection", "upgrade")) {
        co_return RefuseHandshake(writer, 400,
                                  "websocket: the client is not using the websocket protocol: 'upgrade' token not "
                                  "found in 'Connection' header");
    }
    if (!HeaderHasToken(header, "Upgrade", "websocket")) {
        co_return RefuseHandshake(writer, 400,
                                  "websocket: the client is not using the websocket protocol: 'websocket' token not "
                                  "found in 'Upgrade' header");
    }
    if (!HeaderHasToken(header, "Sec-Websocket-Version", "13")) {
        co_return RefuseHandshake(writer, 400,
                                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    }
    if (!OriginAllowed(header)) {
        co_return RefuseHandshake(writer, 403, "websocket: request origin not allowed: origin differs from host");
    }
    auto key = header.find("Sec-Websocket-Key");
    if (key == header.end() || key->value().empty()) {
        co_return RefuseHandshake(writer, 400,
                                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or "
                                  "blank");
    }
    std::string answer = SwitchingProtocolsAnswer(key->value());

    auto taken = writer.Hijack();
    if (!taken) co_return taken.error();
    platform::http::HijackedConnection hijacked = std::move(taken).value();
    // A client has to wait for the 101 answer before it sends frames, so bytes already read past
    // the request end the handshake. The socket is closed here without an answer.
    if (!hijacked.buffered.empty()) {
        boost::system::error_code ignored;
        hijacked.socket.close(ignored);
        co_return Error::New("websocket: client sent data before handshake is complete");
    }

    // The caller gets the connection only after the answer has been written, so no frame can go
    // out ahead of it.
    if (Error failed = co_await platform::http::WriteHandOverAnswer(hijacked, answer)) {
        co_return Error::Wrap("websocket: writing the handshake answer failed: ", failed);
    }
    co_return hijacked;
}

} // namespace platform::websocket
