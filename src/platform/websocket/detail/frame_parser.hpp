#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::websocket::detail {

// Reads the frames a client sends, enforcing the protocol: masked frames, no reserved bits, known
// opcodes, short unfragmented control frames, fragments in order, valid close codes and UTF-8 close
// reasons. Data payloads are skipped as they arrive, never buffered: the service reads and discards
// whatever its subscribers send. Only control frames (at most 125 bytes) are kept, unmasked.
class FrameParser {
public:
    struct Event {
        enum class Kind { None, Ping, Pong, Close, ProtocolError };
        Kind kind = Kind::None;
        int closeCode = 0;        // Close: the code, or 1005 when the frame carried none
        std::string_view payload; // Ping, Pong: the data; Close: the reason; ProtocolError: what was wrong
    };

    struct Step {
        std::size_t consumed;
        Event event;
    };

    // Consumes bytes up to and including the end of the next complete control frame (or everything
    // given); valid until the next call. After a protocol error the parser consumes nothing more.
    Step Consume(std::span<const std::uint8_t> data);

private:
    enum class State { Header, ControlPayload, SkipPayload, Failed };

    Event HeaderComplete();
    Event ControlComplete();
    Event Fail(std::string reason);

    State state_ = State::Header;
    std::array<std::uint8_t, 14> header_{};
    std::size_t headerSize_ = 0;
    std::size_t headerNeeded_ = 2;
    std::uint8_t opcode_ = 0;
    std::array<std::uint8_t, 4> mask_{};
    std::uint64_t remaining_ = 0;
    std::array<std::uint8_t, 125> control_{};
    std::size_t controlSize_ = 0;
    bool inMessage_ = false;
    std::string error_;
};

} // namespace platform::websocket::detail
