/*
 * Tests the server side of WebSocket connections. Frames are built as a client sends them and fed
 * to FrameParser, which keeps its state between Consume calls; Parse repeats this with different
 * chunk sizes, since the events must not depend on where the input is cut. Pings, pongs, closes
 * and protocol errors are reported, while data payloads are only skipped. The last tests cover the
 * frames the server writes, the accept key and header tokens of the handshake, and the Origin
 * check.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/websocket/detail/frame.hpp"
#include "platform/websocket/detail/frame_parser.hpp"
#include "platform/websocket/detail/handshake.hpp"
#include "platform/websocket/upgrader.hpp"

namespace {

using platform::websocket::detail::FrameParser;
using Kind = FrameParser::Event::Kind;

// A client frame: masked with a fixed key unless told otherwise.
std::string ClientFrame(std::uint8_t first, std::string_view payload, bool masked = true)
{
    // The first byte joins the final bit 0x80, the reserved bits 0x70 and the opcode in the low
    // four: 0x89 is a complete ping, 0x01 a text frame with more to follow.
    std::string frame(1, static_cast<char>(first));
    std::uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        // The value 126 announces a 16-bit length, high byte first: 300 is written as 126, 0x01,
        // 0x2C.
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        // The value 127 announces a 64-bit length, again high byte first: 70000 ends in 0x01,
        // 0x11, 0x70 after five zero bytes.
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    // The key stands between length and payload, and payload byte i is combined with key byte i %
    // 4. An unmasked frame has no key at all.
    if (masked) frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return frame;
}

std::string ClosePayload(int code, std::string_view reason = {})
{
    // The code goes first, high byte first: 1000 becomes 0x03, 0xE8. The braces make a string of
    // these two characters.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    return payload;
}

// One reported event with its own copy of the payload, so that whole sequences can be compared
// after parsing. The code is 0 for events other than Close.
struct Seen {
    Kind kind;
    int code;
    std::string payload;
    bool operator==(const Seen&) const = default;
};

// Feeds the bytes in chunks of the given size and collects the events.
std::vector<Seen> Parse(const std::string& bytes, std::size_t chunk)
{
    FrameParser parser;
    std::vector<Seen> seen;
    // The chunk size must not be 0, or the offset would never advance. The last piece is simply
    // shorter.
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        std::string_view piece = std::string_view(bytes).substr(offset, chunk);
        std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        // Consume may stop before the end of a piece to report an event, so it is called again
        // with the rest.
        while (!data.empty()) {
            auto step = parser.Consume(data);
            if (step.event.kind != Kind::None) {
                seen.push_back({step.event.kind, step.event.closeCode, std::string(step.event.payload)});
                // An error ends the connection's input, so it is always the last event in the
                // list.
                if (step.event.kind == Kind::ProtocolError) return seen;
            }
            // Without this, a parser that takes nothing would be offered the same bytes forever.
            if (step.consumed == 0) return seen;
            data = data.subspan(step.consumed);
        }
    }
    return seen;
}

TEST(FrameParser, SkipsDataAndReportsControlFramesWhateverTheChunking)
{
    // The sizes use all three length forms: short, 300 and 70000 bytes. The message "frag",
    // "ment", "ed" is interrupted by a ping and a pong, which must be reported without disturbing
    // it.
    std::string bytes = ClientFrame(0x81, "\xff\xfe not UTF-8 is fine") + ClientFrame(0x82, std::string(70000, 'b')) +
                        ClientFrame(0x01, "frag") + ClientFrame(0x89, "ping data") + ClientFrame(0x00, "ment") +
                        ClientFrame(0x8A, "") + ClientFrame(0x80, "ed") + ClientFrame(0x81, std::string(300, 'c')) +
                        ClientFrame(0x88, ClosePayload(1000, "bye"));
    std::vector<Seen> expected{{Kind::Ping, 0, "ping data"}, {Kind::Pong, 0, ""}, {Kind::Close, 1000, "bye"}};
    // Chunks of 1 cut inside each header; 100000 is more than the whole input, so everything
    // arrives at once.
    for (std::size_t chunk : {1u, 3u, 7u, 256u, 100000u}) EXPECT_EQ(Parse(bytes, chunk), expected) << chunk;
}

TEST(FrameParser, CloseWithoutCode)
{
    // 1005 stands for a close without a code. It is only reported: the same code inside a frame is
    // refused in ProtocolViolations.
    EXPECT_EQ(Parse(ClientFrame(0x88, ""), 256), (std::vector<Seen>{{Kind::Close, 1005, ""}}));
}

TEST(FrameParser, ProtocolViolations)
{
    struct Case {
        std::string bytes;
        std::string reason;
    };
    // Where two or three frames are joined, the first one, 0x01, opens a message that the next
    // continues or breaks. Control payloads are tested at 126 bytes, one past the limit; for the
    // close frame that is 2 bytes of code and 124 of reason. In the last case the top bit of the
    // 64-bit length is set.
    std::vector<Case> cases{
        {ClientFrame(0x81, "x", false), "client frame not masked"},
        {ClientFrame(0xC1, "x"), "reserved bits set"},
        {ClientFrame(0x91, "x"), "reserved bits set"},
        {ClientFrame(0xA9, "p"), "reserved bits set"},
        {ClientFrame(0xB8, ClosePayload(1000)), "reserved bits set"},
        {ClientFrame(0x01, "a") + ClientFrame(0x70, "b"), "reserved bits set"},
        {ClientFrame(0x83, ""), "unknown opcode 3"},
        {ClientFrame(0x87, "x"), "unknown opcode 7"},
        {ClientFrame(0x8B, ""), "unknown opcode 11"},
        {ClientFrame(0x8F, "x"), "unknown opcode 15"},
        {ClientFrame(0x01, "a") + ClientFrame(0x04, "b"), "unknown opcode 4"},
        {ClientFrame(0x89, "p", false), "client frame not masked"},
        {ClientFrame(0x88, ClosePayload(1000), false), "client frame not masked"},
        {ClientFrame(0x80, "x"), "continuation frame without a message"},
        {ClientFrame(0x00, "x"), "continuation frame without a message"},
        {ClientFrame(0x01, "a") + ClientFrame(0x80, "b") + ClientFrame(0x80, "c"),
         "continuation frame without a message"},
        {ClientFrame(0x01, "a") + ClientFrame(0x82, "b"), "new message inside a fragmented one"},
        {ClientFrame(0x01, "a") + ClientFrame(0x01, "b"), "new message inside a fragmented one"},
        {ClientFrame(0x89, std::string(126, 'p')), "control frame longer than 125 bytes"},
        {ClientFrame(0x8A, std::string(126, 'p')), "control frame longer than 125 bytes"},
        {ClientFrame(0x88, ClosePayload(1000, std::string(124, 'r'))), "control frame longer than 125 bytes"},
        // a short ping whose length is written in the 16-bit form
        {std::string("\x89\xfe\x00\x01\x12\x34\x56\x78\x62", 9), "control frame longer than 125 bytes"},
        {ClientFrame(0x09, "p"), "fragmented control frame"},
        {ClientFrame(0x0A, ""), "fragmented control frame"},
        {ClientFrame(0x08, ClosePayload(1000)), "fragmented control frame"},
        {ClientFrame(0x88, "\x03"), "close frame with a one-byte payload"},
        {ClientFrame(0x88, ClosePayload(0)), "invalid close code 0"},
        {ClientFrame(0x88, ClosePayload(1016)), "invalid close code 1016"},
        {ClientFrame(0x88, ClosePayload(1100)), "invalid close code 1100"},
        {ClientFrame(0x88, ClosePayload(2000)), "invalid close code 2000"},
        {ClientFrame(0x88, ClosePayload(65535)), "invalid close code 65535"},
        {ClientFrame(0x88, ClosePayload(1000, "\xed\xa0\x80")), "close reason is not valid UTF-8"},
        {ClientFrame(0x88, ClosePayload(1000, "ok\xe2\x82")), "close reason is not valid UTF-8"},
        {ClientFrame(0x88, ClosePayload(1000, "\xc0\xaf")), "close reason is not valid UTF-8"},
        {ClientFrame(0x88, ClosePayload(999)), "invalid close code 999"},
        {ClientFrame(0x88, ClosePayload(1004)), "invalid close code 1004"},
        {ClientFrame(0x88, ClosePayload(1005)), "invalid close code 1005"},
        {ClientFrame(0x88, ClosePayload(1006)), "invalid close code 1006"},
        {ClientFrame(0x88, ClosePayload(1015)), "invalid close code 1015"},
        {ClientFrame(0x88, ClosePayload(2999)), "invalid close code 2999"},
        {ClientFrame(0x88, ClosePayload(5000)), "invalid close code 5000"},
        {ClientFrame(0x88, ClosePayload(1000, "\xff")), "close reason is not valid UTF-8"},
        {std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), "frame length beyond 63 bits"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1u, 1000u}) {
            auto seen = Parse(c.bytes, chunk);
            // Checked with ASSERT because back() needs a non-empty list.
            ASSERT_FALSE(seen.empty()) << c.reason;
            // The reason arrives as the event's payload. Only the last event is compared, and both
            // chunk sizes must give the same one.
            EXPECT_EQ(seen.back(), (Seen{Kind::ProtocolError, 0, c.reason})) << chunk;
        }
    }
    // 1000, 3000 and 4999 are the edges of accepted ranges; their neighbours 999, 2999 and 5000
    // are refused above.
    for (int valid : {1000, 1001, 1002, 1003, 1007, 1011, 1012, 1014, 3000, 4000, 4999}) {
        EXPECT_EQ(Parse(ClientFrame(0x88, ClosePayload(valid)), 256), (std::vector<Seen>{{Kind::Close, valid, ""}}));
    }
    // 123 bytes of reason and 2 of code make 125, the longest control payload. In chunks of 7 it
    // arrives in many pieces but is reported once, whole.
    const std::string longestReason(123, 'r');
    EXPECT_EQ(Parse(ClientFrame(0x88, ClosePayload(1000, longestReason)), 7),
              (std::vector<Seen>{{Kind::Close, 1000, longestReason}}));
    // Characters of two and four bytes, fed byte by byte: a reason cut inside a character must not
    // be taken for invalid UTF-8.
    EXPECT_EQ(Parse(ClientFrame(0x88, ClosePayload(1001, "\xce\xba\xf0\x9f\x98\x80")), 1),
              (std::vector<Seen>{{Kind::Close, 1001, "\xce\xba\xf0\x9f\x98\x80"}}));
}

TEST(FrameParser, NothingIsReadAfterAProtocolError)
{
    const std::string bytes = ClientFrame(0x83, "") + ClientFrame(0x89, "unanswered");
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    FrameParser parser;
    auto step = parser.Consume(data);
    EXPECT_EQ(step.event.kind, Kind::ProtocolError);
    // The ping behind the bad frame must still be unread at this point.
    EXPECT_LT(step.consumed, bytes.size());
    // The failed parser takes no more bytes and reports nothing, not even the error again; Parse
    // ends on such a step.
    auto after = parser.Consume(data.subspan(step.consumed));
    EXPECT_EQ(after.consumed, 0u);
    EXPECT_EQ(after.event.kind, Kind::None);
}

TEST(FrameParser, DataPayloadsAreSkippedNotBuffered)
{
    // A binary frame announcing 2^62 bytes: its bytes are consumed as they come, with nothing kept and no
    // event, and a ping inside the message (in a later frame) is never reached.
    std::string bytes("\x82\xff\x40\x00\x00\x00\x00\x00\x00\x00\x12\x34\x56\x78", 14);
    bytes += std::string(1 << 20, 'd');
    // Only one MiB of the announced payload has been sent, so these bytes still count as payload
    // and not as a ping.
    bytes += ClientFrame(0x89, "inside the payload");
    EXPECT_EQ(Parse(bytes, 4096), std::vector<Seen>{});
}

TEST(Frames, ServerFramesAreUnmaskedFinalAndSizedMinimally)
{
    using platform::websocket::detail::MakeFrame;
    using platform::websocket::detail::Opcode;
    // The second byte is the bare length, without the mask bit that client frames carry.
    EXPECT_EQ(MakeFrame(Opcode::Text, "hi\n"), std::string("\x81\x03hi\n"));
    EXPECT_EQ(MakeFrame(Opcode::Text, std::string(125, 'a')).substr(0, 2), std::string("\x81\x7d"));
    // 126 is the first size that needs the 16-bit form: the marker 0x7e, then 0x00, 0x7e. The
    // expected string gives its length because it contains a NUL byte.
    EXPECT_EQ(MakeFrame(Opcode::Text, std::string(126, 'a')).substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
    // 65536 is the first size past 16 bits, so the marker 0x7f and eight length bytes follow.
    EXPECT_EQ(MakeFrame(Opcode::Text, std::string(65536, 'a')).substr(0, 10),
              std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    EXPECT_EQ(platform::websocket::detail::MakeCloseFrame(1000), std::string("\x88\x02\x03\xe8"));
    // Without a code the close frame has no payload at all.
    EXPECT_EQ(platform::websocket::detail::MakeCloseFrame(std::nullopt), std::string("\x88\x00", 2));
}

TEST(Handshake, AcceptKeyAndTokens)
{
    // The key and its answer are the example pair of RFC 6455.
    EXPECT_EQ(platform::websocket::detail::ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    boost::beast::http::fields fields;
    // insert adds a second Connection line instead of replacing the first, so the token must be
    // found across lines, ignoring case and blanks.
    fields.insert("Connection", "keep-alive");
    fields.insert("Connection", " Upgrade ,x");
    EXPECT_TRUE(platform::websocket::detail::HeaderHasToken(fields, "connection", "upgrade"));
    // Only whole tokens match, not the beginning of one.
    EXPECT_FALSE(platform::websocket::detail::HeaderHasToken(fields, "Connection", "upgrad"));
    EXPECT_FALSE(platform::websocket::detail::HeaderHasToken(fields, "Upgrade", "websocket"));
}

TEST(Handshake, OriginMustNameTheRequestedHost)
{
    struct Case {
        const char* origin; // nullptr: no Origin header
        const char* host;
        bool allowed;
    };
    // Host and port must both match, ignoring case, and a port missing on one side is a mismatch.
    // A request without Origin is allowed, but "null" is not. In the last case the texts agree,
    // yet a host with a blank is refused.
    for (const Case& c :
         {Case{nullptr, "192.0.2.8:5004", true}, Case{"http://192.0.2.8:5004", "192.0.2.8:5004", true},
          Case{"https://Train.Local:5004", "train.local:5004", true},
          Case{"http://192.0.2.7:5004", "192.0.2.8:5004", false},
          Case{"http://192.0.2.8:5005", "192.0.2.8:5004", false}, Case{"http://192.0.2.8", "192.0.2.8:5004", false},
          Case{"null", "192.0.2.8:5004", false}, Case{"http://a b", "a b", false}}) {
        platform::http::RequestHeader header;
        header.set(boost::beast::http::field::host, c.host);
        if (c.origin != nullptr) header.set(boost::beast::http::field::origin, c.origin);
        EXPECT_EQ(platform::websocket::OriginAllowed(header), c.allowed) << (c.origin ? c.origin : "none");
    }
}

} // namespace
