/*
 * Builds the test status in its two wire forms and reads the stamp back from either. Both forms
 * wrap the same padded object, one with a line feed and the other inside the relay's outer object.
 * Reading goes through the four members in the order they are written, so a change of order or
 * spelling in StampedObject has to be matched in ReadStamp.
 */
#include "status_message.hpp"

#include <charconv>

#include <fmt/format.h>

namespace loadgen {

namespace {

// The object lacks its line feed here, but its size already allows for it. With payloadSize 100
// and a 60-byte opening, 37 fillers and the two closing characters make 99 bytes, and
// DeliveredForm adds the last one.
std::string StampedObject(const StatusStamp& stamp, std::size_t payloadSize)
{
    std::string object =
        fmt::format(R"({{"a":{},"b":{},"c":{},"d":{},"z":")", stamp.run, stamp.producer, stamp.seq, stamp.sentNs);
    constexpr std::size_t tail = 3; // "} and the line feed
    // The comparison comes first because the subtraction is unsigned and would wrap for a small
    // payloadSize. In that case the object is simply longer than asked.
    if (payloadSize > object.size() + tail) object.append(payloadSize - object.size() - tail, 'x');
    object += "\"}";
    return object;
}

// Reads the unsigned integer after "key": at or after from; npos when absent.
std::size_t ReadMember(std::string_view text, char key, std::size_t from, std::uint64_t& value)
{
    const char pattern[] = {'"', key, '"', ':', '\0'};
    std::size_t at = text.find(pattern, from);
    if (at == std::string_view::npos) return at;
    const char* begin = text.data() + at + 4;
    // Parsing stops at the first non-digit. No digits, a minus sign or a value beyond 64 bits
    // counts as absent.
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc()) return std::string_view::npos;
    return static_cast<std::size_t>(end - text.data());
}

} // namespace

std::string DeliveredForm(const StatusStamp& stamp, std::size_t payloadSize)
{
    return StampedObject(stamp, payloadSize) + "\n";
}

std::string RelayBody(const StatusStamp& stamp, std::size_t payloadSize)
{
    return R"({"MivoStatus":)" + StampedObject(stamp, payloadSize) + "}";
}

std::optional<StatusStamp> ReadStamp(std::string_view message)
{
    // Cutting to the prefix bounds the search, however long the message is.
    message = message.substr(0, stampPrefixSize);
    StatusStamp stamp;
    std::uint64_t producer = 0;
    std::uint64_t sent = 0;
    std::size_t at = ReadMember(message, 'a', 0, stamp.run);
    if (at != std::string_view::npos) at = ReadMember(message, 'b', at, producer);
    if (at != std::string_view::npos) at = ReadMember(message, 'c', at, stamp.seq);
    if (at != std::string_view::npos) at = ReadMember(message, 'd', at, sent);
    if (at == std::string_view::npos) return std::nullopt;
    stamp.producer = static_cast<std::uint32_t>(producer);
    stamp.sentNs = static_cast<std::int64_t>(sent);
    return stamp;
}

} // namespace loadgen
