/*
 * Turns a client's byte stream into control-frame events, however the bytes are cut up on arrival.
 * Consume runs a state machine that gathers a header, then skips a data payload or collects a
 * control payload; HeaderComplete picks the path and ControlComplete builds the event. Progress is
 * kept in members, so a frame may be split anywhere between calls. Consume stops after a control
 * frame, so the caller passes the remaining bytes in again. A failure is final: later calls
 * consume nothing and report no event.
 */
#include "platform/websocket/detail/frame_parser.hpp"

#include <algorithm>

#include "platform/unicode/utf8.hpp"
#include "platform/websocket/detail/frame.hpp"

namespace platform::websocket::detail {
namespace {

bool IsControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool IsKnownOpcode(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

} // namespace

FrameParser::Step FrameParser::Consume(std::span<const std::uint8_t> data)
{
    std::size_t used = 0;
    while (used < data.size() && state_ != State::Failed) {
        std::size_t available = data.size() - used;
        switch (state_) {
        case State::Header: {
            // Takes only what the header still lacks, so payload bytes never land in header_.
            std::size_t take = std::min(available, headerNeeded_ - headerSize_);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(used), take, header_.begin() + headerSize_);
            headerSize_ += take;
            used += take;
            if (headerSize_ < headerNeeded_) break;
            if (headerNeeded_ == 2) {
                // The first two bytes tell how long the header is, and already most of what can be wrong.
                std::uint8_t first = header_[0], second = header_[1];
                opcode_ = first & 0x0F;
                bool final = (first & 0x80) != 0;
                std::uint8_t length7 = second & 0x7F;
                if ((first & 0x70) != 0) return {used, Fail("reserved bits set")};
                if (!IsKnownOpcode(opcode_)) return {used, Fail("unknown opcode " + std::to_string(opcode_))};
                if ((second & 0x80) == 0) return {used, Fail("client frame not masked")};
                if (IsControl(opcode_)) {
                    if (!final) return {used, Fail("fragmented control frame")};
                    if (length7 > 125) return {used, Fail("control frame longer than 125 bytes")};
                } else if (opcode_ == static_cast<std::uint8_t>(Opcode::Continuation)) {
                    if (!inMessage_) return {used, Fail("continuation frame without a message")};
                } else if (inMessage_) {
                    return {used, Fail("new message inside a fragmented one")};
                }
                // Extended length plus four mask bytes: a length7 of 5 needs 6 bytes, 126 needs 8,
                // and 127 needs 14, the size of header_. The total is always above 2, so the
                // checks above run once per frame.
                headerNeeded_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
                if (headerSize_ < headerNeeded_) break;
            }
            // An event here is a failure or a control frame without payload; data frames let the
            // loop go on.
            Event event = HeaderComplete();
            if (event.kind != Event::Kind::None) return {used, event};
            break;
        }
        case State::ControlPayload: {
            // The minimum is taken in 64 bits before narrowing, so a huge frame length is not
            // truncated.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
            for (std::size_t i = 0; i < take; ++i, ++controlSize_) {
                // controlSize_ carries on across calls, which keeps the mask aligned when a
                // payload is split: byte 5 uses mask_[1]. The 125-byte check on the header keeps
                // the index inside control_.
                control_[controlSize_] = data[used + i] ^ mask_[controlSize_ % 4];
            }
            used += take;
            remaining_ -= take;
            if (remaining_ == 0) return {used, ControlComplete()};
            break;
        }
        case State::SkipPayload: {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, remaining_));
            used += take;
            remaining_ -= take;
            if (remaining_ == 0) state_ = State::Header;
            break;
        }
        case State::Failed: break;
        }
    }
    return {used, Event{}};
}

FrameParser::Event FrameParser::HeaderComplete()
{
    std::uint8_t length7 = header_[1] & 0x7F;
    std::size_t position = 2;
    std::uint64_t length = length7;
    if (length7 == 126) {
        length = (std::uint64_t{header_[2]} << 8) | header_[3];
        position = 4;
    } else if (length7 == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
        if ((length >> 63) != 0) return Fail("frame length beyond 63 bits");
        position = 10;
    }
    std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(position), 4, mask_.begin());
    // Ready for the next frame's header; the bytes in header_ stay, as the FIN bit is still read
    // below.
    headerSize_ = 0;
    headerNeeded_ = 2;
    remaining_ = length;

    if (IsControl(opcode_)) {
        controlSize_ = 0;
        state_ = State::ControlPayload;
        // Consume's loop needs input to reach ControlPayload, so an empty ping left to it would go
        // unreported until more bytes came.
        if (remaining_ == 0) return ControlComplete();
        return {};
    }
    bool final = (header_[0] & 0x80) != 0;
    // Control frames have returned above, so a ping between two fragments does not disturb the
    // message they belong to.
    inMessage_ = !final;
    state_ = remaining_ == 0 ? State::Header : State::SkipPayload;
    return {};
}

FrameParser::Event FrameParser::ControlComplete()
{
    // Set first, so that Fail below can still override it. The payload view points into control_,
    // which the next control frame overwrites.
    state_ = State::Header;
    std::string_view payload(reinterpret_cast<const char*>(control_.data()), controlSize_);
    Event event;
    event.payload = payload;
    switch (static_cast<Opcode>(opcode_)) {
    case Opcode::Ping: event.kind = Event::Kind::Ping; return event;
    case Opcode::Pong: event.kind = Event::Kind::Pong; return event;
    default: break;
    }
    if (payload.size() == 1) return Fail("close frame with a one-byte payload");
    event.kind = Event::Kind::Close;
    event.closeCode = noStatusCode;
    event.payload = {};
    if (payload.size() >= 2) {
        // High byte first: 0x03 0xE8 gives 1000.
        event.closeCode = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        if (!IsValidReceivedCloseCode(event.closeCode)) {
            return Fail("invalid close code " + std::to_string(event.closeCode));
        }
        event.payload = payload.substr(2);
        if (!platform::unicode::IsValidUtf8(event.payload)) return Fail("close reason is not valid UTF-8");
    }
    return event;
}

FrameParser::Event FrameParser::Fail(std::string reason)
{
    state_ = State::Failed;
    // Kept in the parser because the event only holds a view of the text.
    error_ = std::move(reason);
    Event event;
    event.kind = Event::Kind::ProtocolError;
    event.payload = error_;
    return event;
}

} // namespace platform::websocket::detail
