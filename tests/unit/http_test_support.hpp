/*
 * Call puts a request header, body reader and response writer on its own stack, runs the handler's
 * coroutine through RunToCompletion, then copies status, header and body from the writer into an
 * Answer. No socket takes part: FixedBody supplies the body, and NoHijack answers a takeover
 * attempt with an error.
 */
#pragma once

// Runs handlers in-process on a real io_context, with a request built from method, target, header
// fields and body, and returns what they answered.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/http/detail/target.hpp"
#include "platform/http/handler.hpp"

namespace test_support {

struct Answer {
    unsigned status = 0;
    boost::beast::http::fields header;
    std::string body;
};

class FixedBody : public platform::http::BodyReader {
public:
    explicit FixedBody(std::string body) : body_(std::move(body)) {}
    boost::asio::awaitable<platform::Result<std::string>> ReadBody(std::uint64_t limit) override
    {
        // A body of exactly limit bytes passes. The text is moved out, so one FixedBody serves one
        // successful read.
        if (body_.size() > limit) co_return platform::http::ErrBodyTooLarge;
        co_return std::move(body_);
    }

private:
    std::string body_;
};

class NoHijack : public platform::http::Hijacker {
public:
    platform::Result<platform::http::HijackedConnection> Hijack() override
    {
        return platform::Error::New("not supported here");
    }
};

template <class Awaitable>
void RunToCompletion(Awaitable awaitable)
{
    boost::asio::io_context io;
    // detached drops an exception that leaves the coroutine, so the caller sees just what the
    // writer held by then.
    boost::asio::co_spawn(io, std::move(awaitable), boost::asio::detached);
    io.run();
}

using Serve =
    std::function<boost::asio::awaitable<void>(platform::http::ResponseWriter&, const platform::http::Request&)>;

inline Answer Call(const Serve& serve, std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> fields = {}, std::string body = "")
{
    platform::http::RequestHeader header;
    header.method_string(method);
    header.target(target);
    header.version(11);
    // insert, unlike set, keeps a repeated field name as separate fields.
    for (auto& [name, value] : fields) header.insert(name, value);
    FixedBody bodyReader(std::move(body));
    NoHijack hijacker;
    // A target that EncodedPathOfTarget rejects gives an empty path, and the handler still runs.
    auto path = platform::http::detail::EncodedPathOfTarget(header.target(), false);
    platform::http::Request request(header, path.ok() ? path.value() : std::string_view(), {}, &bodyReader);
    platform::http::ResponseWriter writer(&hijacker);
    RunToCompletion([&]() -> boost::asio::awaitable<void> { co_await serve(writer, request); });
    Answer answer;
    answer.status = writer.Status();
    answer.header = writer.SentHeader();
    answer.body = writer.Body();
    return answer;
}

} // namespace test_support
