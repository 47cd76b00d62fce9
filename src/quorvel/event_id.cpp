/*
 * Makes, writes and reads event ids, and tells from a returning client's last id whether it
 * already has a status. The text form is parsed strictly, so a malformed id counts as none.
 */
#include "quorvel/event_id.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvel {

namespace {

constexpr std::size_t runDigits = 16;

std::optional<std::uint64_t> parseWhole(std::string_view text, int base)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

} // namespace

std::uint64_t DrawRun()
{
    std::uint64_t run = 0;
    while (run == 0) {
        const ssize_t got = getrandom(&run, sizeof run, 0);
        // A filled run ends the loop unless it came out as 0, which is drawn again; an interrupted
        // call leaves it 0 and is retried.
        if (got == static_cast<ssize_t>(sizeof run) || (got < 0 && errno == EINTR)) continue;
        // A kernel without getrandom (older than 3.17): the boot-relative clock and the process id still
        // differ from one run to the next.
        run = (static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(getpid()) << 40)) *
              0x9e3779b97f4a7c15ULL;
    }
    return run;
}

std::string EventIdText(EventId id) { return fmt::format("{:016x}-{}", id.run, id.sequence); }

std::optional<EventId> ParseLastEventId(std::string_view value)
{
    // The shortest id has 18 characters: 16 digits, the dash and one digit. The size test comes
    // first to keep the index in range.
    if (value.size() < runDigits + 2 || value[runDigits] != '-') return std::nullopt;
    auto run = parseWhole(value.substr(0, runDigits), 16);
    auto sequence = parseWhole(value.substr(runDigits + 1), 10);
    if (!run || !sequence) return std::nullopt;
    return EventId{*run, *sequence};
}

bool PeerHas(const std::optional<EventId>& lastSeen, EventId status)
{
    // With 42 last seen, status 42 of the same run is known and 43 is not; unnumbered ids (run 0)
    // never match.
    return lastSeen && lastSeen->run != 0 && lastSeen->run == status.run && status.sequence <= lastSeen->sequence;
}

} // namespace quorvel
