#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace platform::http {

// Beast's request parser with one guard: a single header name or value beyond 64 KiB makes the
// parser of this Boost version throw from deep inside (and end the process), although the header
// limit allows it; refuse such a header as too large instead.
class SafeRequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
protected:
    void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code& ec) override
    {
        constexpr std::size_t largestSafeToken = 65533;
        if (name.size() > largestSafeToken || value.size() > largestSafeToken) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(f, name, value);
    }
};

} // namespace platform::http
