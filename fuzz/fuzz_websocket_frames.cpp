// The websocket frame reader on arbitrary client bytes, fed in arbitrary pieces.
//
// Input: byte 0 gives n = byte % 16, the next n bytes are piece sizes (each plus one, used in turn;
// with n = 0 the whole stream is one piece), the rest is the stream. Each piece is copied into a
// buffer of exactly its size, so that a read past it is caught.
//
// Checks: every call consumes at most what it was given, and all of it unless it reports an event;
// an event comes with progress; after a protocol error nothing more is consumed and nothing more is
// reported. The events (where in the stream, which kind, close code, payload) are exactly those of a
// plain whole-stream walk over the frames that applies the rules the reader documents, whatever the
// pieces: masked client frames, no reserved bits, known opcodes, control frames final and at most
// 125 bytes, continuations only inside a message and no new message inside one, lengths below 2^63,
// close payloads empty or a valid code with a UTF-8 reason.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/unicode/utf8.hpp"
#include "platform/websocket/detail/frame.hpp"
#include "platform/websocket/detail/frame_parser.hpp"

namespace {

using platform::websocket::detail::FrameParser;
using Kind = FrameParser::Event::Kind;

struct Observed {
    std::size_t at; // stream offset just after the bytes that completed the event
    Kind kind;
    int closeCode;
    std::string payload;

    bool operator==(const Observed& other) const
    {
        if (at != other.at || kind != other.kind) return false;
        if (kind == Kind::ProtocolError) return true; // its text is free
        return closeCode == other.closeCode && payload == other.payload;
    }
};

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::None: return "none";
    case Kind::Ping: return "ping";
    case Kind::Pong: return "pong";
    case Kind::Close: return "close";
    case Kind::ProtocolError: return "protocol error";
    }
    return "?";
}

std::string Describe(const std::vector<Observed>& events)
{
    std::string text;
    for (const auto& e : events) {
        text += "\n    at " + std::to_string(e.at) + " " + KindName(e.kind);
        if (e.kind == Kind::Close) text += " " + std::to_string(e.closeCode);
        if (e.kind != Kind::ProtocolError) text += " (" + std::to_string(e.payload.size()) + " bytes)";
    }
    return text;
}

bool IsKnownOpcode(unsigned opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

// The events the stream must give, from one pass over its frames.
std::vector<Observed> Walk(std::span<const std::uint8_t> s)
{
    std::vector<Observed> events;
    auto error = [&](std::size_t at) { events.push_back({at, Kind::ProtocolError, 0, {}}); };
    std::size_t pos = 0;
    bool inMessage = false;
    while (s.size() - pos >= 2) {
        const std::size_t start = pos;
        const unsigned opcode = s[start] & 0x0F;
        const bool final = (s[start] & 0x80) != 0;
        const bool control = (opcode & 0x8) != 0;
        const unsigned length7 = s[start + 1] & 0x7F;
        const bool badHeader = (s[start] & 0x70) != 0 || !IsKnownOpcode(opcode) || (s[start + 1] & 0x80) == 0 ||
                               (control && (!final || length7 > 125)) || (opcode == 0 && !inMessage) ||
                               (opcode != 0 && !control && inMessage);
        if (badHeader) {
            error(start + 2);
            break;
        }
        const std::size_t headerSize = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4;
        if (s.size() - start < headerSize) break;
        std::uint64_t length = length7;
        if (length7 == 126) length = (std::uint64_t{s[start + 2]} << 8) | s[start + 3];
        if (length7 == 127) {
            length = 0;
            for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | s[start + 2 + i];
            if (length >> 63) {
                error(start + headerSize);
                break;
            }
        }
        const std::uint8_t* mask = &s[start + headerSize - 4];
        pos = start + headerSize;

        if (!control) {
            inMessage = !final;
            if (length > s.size() - pos) break;
            pos += length;
            continue;
        }
        if (length > s.size() - pos) break;
        std::string payload;
        for (std::size_t i = 0; i < length; ++i) payload.push_back(static_cast<char>(s[pos + i] ^ mask[i % 4]));
        pos += length;
        if (opcode == 0x9 || opcode == 0xA) {
            events.push_back({pos, opcode == 0x9 ? Kind::Ping : Kind::Pong, 0, payload});
            continue;
        }
        if (payload.empty()) {
            events.push_back({pos, Kind::Close, platform::websocket::detail::noStatusCode, {}});
            continue;
        }
        if (payload.size() == 1) {
            error(pos);
            break;
        }
        const int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        std::string reason = payload.substr(2);
        if (!platform::websocket::detail::IsValidReceivedCloseCode(code) || !platform::unicode::IsValidUtf8(reason)) {
            error(pos);
            break;
        }
        events.push_back({pos, Kind::Close, code, std::move(reason)});
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t planSize = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::span<const std::uint8_t> plan(data + 1, planSize);
    const std::span<const std::uint8_t> stream(data + 1 + planSize, size - 1 - planSize);

    FrameParser parser;
    std::vector<Observed> events;
    bool failed = false;
    std::size_t offset = 0; // stream position of the current piece
    for (std::size_t piece = 0; offset < stream.size(); ++piece) {
        const std::size_t length = plan.empty()
                                       ? stream.size()
                                       : std::min<std::size_t>(plan[piece % plan.size()] + 1u, stream.size() - offset);
        auto buffer = std::make_unique<std::uint8_t[]>(length);
        std::memcpy(buffer.get(), stream.data() + offset, length);

        std::size_t used = 0;
        while (used < length) {
            const std::size_t given = length - used;
            const FrameParser::Step step = parser.Consume(std::span<const std::uint8_t>(buffer.get() + used, given));
            FUZZ_CHECK(step.consumed <= given, "consumed %zu of %zu bytes", step.consumed, given);
            if (failed) {
                FUZZ_CHECK(step.consumed == 0 && step.event.kind == Kind::None,
                           "reading went on after a protocol error (%zu bytes, %s)", step.consumed,
                           KindName(step.event.kind));
                break;
            }
            used += step.consumed;
            if (step.event.kind == Kind::None) {
                FUZZ_CHECK(used == length, "stopped after %zu of %zu bytes without an event", used, length);
                continue;
            }
            FUZZ_CHECK(step.consumed > 0, "%s reported without progress", KindName(step.event.kind));
            const auto& e = step.event;
            if (e.kind == Kind::Ping || e.kind == Kind::Pong) {
                FUZZ_CHECK(e.payload.size() <= 125, "control payload of %zu bytes", e.payload.size());
            }
            if (e.kind == Kind::ProtocolError) {
                FUZZ_CHECK(!e.payload.empty(), "protocol error without a reason");
                failed = true;
            }
            events.push_back({offset + used, e.kind, e.closeCode, std::string(e.payload)});
        }
        offset += length;
    }
    if (failed) {
        const std::uint8_t more[1] = {0x81};
        const auto step = parser.Consume(std::span<const std::uint8_t>(more, 1));
        FUZZ_CHECK(step.consumed == 0 && step.event.kind == Kind::None, "reading went on after a protocol error");
    }

    const std::vector<Observed> expected = Walk(stream);
    FUZZ_CHECK(events == expected, "events differ from the frame walk\n  reader:%s\n  walk:%s",
               Describe(events).c_str(), Describe(expected).c_str());
    return 0;
}
