#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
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
// nothing: string_body reserves the whole declared length at once, so a request announcing a huge body
// made the allocation throw and ended the process. The connection gives the string its room, within
// the request memory budget, before bytes are put into it. A failed allocation is a read error here,
// never an exception.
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
            if (*length > body_.max_size()) ec = boost::beast::http::error::buffer_overflow;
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

// Beast's request parser with two guards: a single header name or value beyond 64 KiB makes the
// parser of this Boost version throw from deep inside (and end the process), although the header
// limit allows it; refuse such a header as too large instead. And the fields kept take memory of
// their own, several times a short field's bytes: each is first asked for.
class SafeRequestParser : public boost::beast::http::request_parser<RequestBody> {
public:
    // Asked before a field is kept, with what the fields kept so far and this one take; false refuses
    // the header (as too large, with OverBudget() true).
    void HoldFieldsWith(std::function<bool(std::size_t)> mayHold) { mayHold_ = std::move(mayHold); }
    // What the kept request line and fields take.
    std::size_t HeaderBytes() const { return fieldBytes_ != 0 ? fieldBytes_ : RequestLineBytes(); }
    bool OverBudget() const { return overBudget_; }

protected:
    void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code& ec) override
    {
        constexpr std::size_t largestSafeToken = 65533;
        if (name.size() > largestSafeToken || value.size() > largestSafeToken) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        // The field's element in Beast's list and tree, and the allocator's own header.
        constexpr std::size_t fieldOverhead = 96;
        const std::size_t bytes = HeaderBytes() + name.size() + value.size() + fieldOverhead;
        if (mayHold_ && !mayHold_(bytes)) {
            overBudget_ = true;
            ec = boost::beast::http::error::header_limit;
            return;
        }
        fieldBytes_ = bytes;
        this->get().insert(f, name, value);
    }

private:
    std::size_t RequestLineBytes() const { return this->get().method_string().size() + this->get().target().size(); }

    std::function<bool(std::size_t)> mayHold_;
    std::size_t fieldBytes_ = 0;
    bool overBudget_ = false;
};

} // namespace platform::http::detail
