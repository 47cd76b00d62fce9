// The Via parser on arbitrary field values, one per line. The entries stay within the bound, and
// a cut-short list is a full one; every entry reads back alone from its rendering (its comment too,
// put back between parentheses); the rendering of them all is plain header text and reads back as the
// same entries without comments; a lower bound gives the first entries of the same list.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/http/via.hpp"

namespace {

using platform::http::ParseVia;
using platform::http::RenderVia;
using platform::http::ViaEntry;

std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string Describe(const std::vector<ViaEntry>& entries)
{
    std::string text;
    for (const auto& entry : entries) text += "[" + entry.protocol + "|" + entry.receivedBy + "|" + entry.comment + "]";
    return std::string(fuzz::Excerpt(text, 2000));
}

bool IsHeaderText(std::string_view value)
{
    for (const char c : value) {
        if (c < ' ' || c > '~') return false;
    }
    return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> values = Lines(text);
    const auto list = ParseVia(values);
    const auto& entries = list.entries;
    FUZZ_CHECK(entries.size() <= platform::http::kMaxViaEntries, "%zu entries", entries.size());
    FUZZ_CHECK(!list.truncated || entries.size() == platform::http::kMaxViaEntries, "cut short at %zu", entries.size());

    std::vector<ViaEntry> clean;
    for (const ViaEntry& entry : entries) {
        const std::string alone = RenderVia({entry});
        FUZZ_CHECK(!alone.empty(), "entry %s not rendered", Describe({entry}).c_str());
        const std::string withComment = alone + " (" + entry.comment + ")";
        const auto back = ParseVia({withComment});
        FUZZ_CHECK(back.entries == std::vector<ViaEntry>{entry}, "%s read back as %s", Describe({entry}).c_str(),
                   Describe(back.entries).c_str());
        clean.push_back({entry.protocol, entry.receivedBy, ""});
    }

    const std::string rendered = RenderVia(entries);
    FUZZ_CHECK(IsHeaderText(rendered), "rendered %s", std::string(fuzz::Excerpt(rendered)).c_str());
    const auto again = ParseVia({rendered});
    FUZZ_CHECK(again.entries == clean && !again.truncated, "%s read back as %s", Describe(clean).c_str(),
               Describe(again.entries).c_str());
    FUZZ_CHECK(RenderVia(again.entries) == rendered, "rendering changed: %s",
               std::string(fuzz::Excerpt(rendered)).c_str());

    if (!entries.empty()) {
        const std::size_t fewer = entries.size() / 2;
        const auto first = ParseVia(values, fewer);
        FUZZ_CHECK(first.entries.size() == fewer && first.truncated &&
                       std::equal(first.entries.begin(), first.entries.end(), entries.begin()),
                   "bound %zu gave %s (truncated %d)", fewer, Describe(first.entries).c_str(), first.truncated);
    }
    return 0;
}
