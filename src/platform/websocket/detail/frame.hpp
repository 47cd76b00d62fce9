#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::websocket::detail {

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Status code of a close frame without one.
inline constexpr int noStatusCode = 1005;
inline constexpr int abnormalClosureCode = 1006;
inline constexpr int protocolErrorCode = 1002;
inline constexpr int goingAwayCode = 1001;

// One final, unmasked server frame: header and payload in one buffer, ready to be written as it is.
std::string MakeFrame(Opcode opcode, std::string_view payload);

// A close frame: with the code (and reason), or empty when code is nullopt.
std::string MakeCloseFrame(std::optional<int> code, std::string_view reason = {});

// Whether a peer may send this close code (RFC 6455 section 7.4 and the IANA registry).
bool IsValidReceivedCloseCode(int code);

// "normal", "going away", … for the codes that have a name; empty otherwise.
std::string_view CloseCodeName(int code);

} // namespace platform::websocket::detail
