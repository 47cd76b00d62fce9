/*
 * Builds whole server frames in a single string and knows the close codes. MakeCloseFrame lays out
 * a payload and passes it to MakeFrame, which writes the header through AppendHeader and copies
 * the payload behind it. Nothing here keeps state between calls.
 */
#include "platform/websocket/detail/frame.hpp"

namespace platform::websocket::detail {
namespace {

void AppendHeader(std::string& out, Opcode opcode, std::uint64_t length)
{
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)); // FIN, no reserved bits
    // Uses the shortest length form, high byte first: 125 fits in the second byte, 126 is written
    // as 126, 0, 126, and 65536 takes the marker 127 and eight bytes. The mask bit stays clear
    // because the second byte is below 128.
    if (length < 126) {
        out += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    }
}

} // namespace

std::string MakeFrame(Opcode opcode, std::string_view payload)
{
    std::string frame;
    // The longest header is 2 bytes plus an 8-byte length, so the appends below never reallocate.
    frame.reserve(payload.size() + 10);
    AppendHeader(frame, opcode, payload.size());
    frame += payload;
    return frame;
}

std::string MakeCloseFrame(std::optional<int> code, std::string_view reason)
{
    std::string payload;
    // Without a code the reason is dropped, since the payload must begin with the code. The reason
    // must fit in 123 bytes to respect the 125-byte limit of control frames.
    if (code) {
        payload += static_cast<char>((*code >> 8) & 0xFF);
        payload += static_cast<char>(*code & 0xFF);
        payload += reason;
    }
    return MakeFrame(Opcode::Close, payload);
}

bool IsValidReceivedCloseCode(int code)
{
    // 1005, 1006 and 1015 fall outside the ranges: they describe local outcomes and must not
    // appear on the wire.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string_view CloseCodeName(int code)
{
    switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    case 1015: return "TLS handshake";
    default: return {};
    }
}

} // namespace platform::websocket::detail
