#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

namespace platform::http::detail {

// The request body as one string, like Beast's string_body, but a declared Content-Length reserves
// at most 1 MiB up front and the rest is taken as the bytes arrive: string_body reserves the whole
// declared length at once, so a request announcing a huge body made the allocation throw and ended
// the process. A failed allocation is a read error here, never an exception.
struct RequestBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec)
        {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            constexpr std::uint64_t upFront = 1 << 20;
            Allocate([&] { body_.reserve(static_cast<std::size_t>(std::min(*length, upFront))); }, ec);
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
        {
            const std::size_t extra = boost::asio::buffer_size(buffers);
            const std::size_t size = body_.size();
            ec = {};
            if (extra > body_.max_size() - size) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            Allocate([&] { body_.resize(size + extra); }, ec);
            if (ec) return 0;
            return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + size, extra), buffers);
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        template <class Operation>
        static void Allocate(Operation operation, boost::beast::error_code& ec)
        {
            try {
                operation();
            } catch (const std::bad_alloc&) {
                ec = boost::beast::http::error::buffer_overflow;
            } catch (const std::length_error&) {
                ec = boost::beast::http::error::buffer_overflow;
            }
        }

        value_type& body_;
    };
};

// Beast's request parser with one guard: a single header name or value beyond 64 KiB makes the
// parser of this Boost version throw from deep inside (and end the process), although the header
// limit allows it; refuse such a header as too large instead.
class SafeRequestParser : public boost::beast::http::request_parser<RequestBody> {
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

} // namespace platform::http::detail
