#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "platform/error.hpp"
#include "platform/http/hijacked_connection.hpp"

namespace platform::http {

class Hijacker {
public:
    virtual ~Hijacker() = default;
    virtual Result<HijackedConnection> Hijack() = 0;
};

// Collects a handler's answer. The first WriteHeader (or the first Write, as 200) fixes the status
// and the header fields; later changes to Header() no longer count. The server sends the answer
// once the handler returns, unless the handler took the connection over.
class ResponseWriter {
public:
    explicit ResponseWriter(Hijacker* hijacker) : hijacker_(hijacker) {}

    boost::beast::http::fields& Header() { return headerWritten_ ? discarded_ : header_; }

    void WriteHeader(unsigned status)
    {
        if (headerWritten_) return;
        headerWritten_ = true;
        status_ = status;
    }

    void Write(std::string_view bytes)
    {
        WriteHeader(200);
        body_.append(bytes);
    }

    // Hands the connection to the caller; the server then forgets it and writes nothing.
    Result<HijackedConnection> Hijack()
    {
        auto result = hijacker_->Hijack();
        if (result.ok()) hijacked_ = true;
        return result;
    }

    // For the server.
    bool Hijacked() const { return hijacked_; }
    unsigned Status() const { return headerWritten_ ? status_ : 200; }
    const boost::beast::http::fields& SentHeader() const { return header_; }
    std::string& Body() { return body_; }

private:
    Hijacker* hijacker_;
    boost::beast::http::fields header_;
    boost::beast::http::fields discarded_;
    bool headerWritten_ = false;
    bool hijacked_ = false;
    unsigned status_ = 200;
    std::string body_;
};

} // namespace platform::http
