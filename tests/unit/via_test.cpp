/*
 * Checks the reading and writing of Via header values. ParseVia splits values into entries of
 * protocol, received-by and comment and tells whether it stopped at its bound; RenderVia writes
 * entries back without comments. ViaNames looks for a received-by name among parsed entries, and
 * MakeViaPseudonym makes such a name, so what it returns must survive ParseVia unchanged.
 */
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/via.hpp"

namespace platform::http {

// Printed by GoogleTest when a comparison of entries fails.
void PrintTo(const ViaEntry& entry, std::ostream* out)
{
    *out << "{" << entry.protocol << " | " << entry.receivedBy << " | " << entry.comment << "}";
}

} // namespace platform::http

namespace {

using platform::http::kMaxViaEntries;
using platform::http::ParseVia;
using platform::http::RenderVia;
using platform::http::ViaEntry;
using platform::http::ViaNames;
using Values = std::vector<std::string_view>;
using Entries = std::vector<ViaEntry>;

TEST(ParseVia, ReadsEntriesOfEveryValue)
{
    struct Case {
        Values values;
        Entries entries;
    };
    // Several values read as one list, in order. Received-by keeps its port, the brackets of an
    // IPv6 address and even a bare colon. A comment loses its outer parentheses, while inner ones
    // and backslashes stay as written, so "()" gives the same entry as no comment.
    const Case cases[] = {
        {{"1.1 a"}, {{"1.1", "a", ""}}},
        {{"1.1 a, HTTP/2 b.example:8080"}, {{"1.1", "a", ""}, {"HTTP/2", "b.example:8080", ""}}},
        {{"1.1 a", "1.0 b, 1.1 c"}, {{"1.1", "a", ""}, {"1.0", "b", ""}, {"1.1", "c", ""}}},
        {{"1.1 [2001:db8::1]:8080, 1.1 [::1], 1.1 host:"},
         {{"1.1", "[2001:db8::1]:8080", ""}, {"1.1", "[::1]", ""}, {"1.1", "host:", ""}}},
        {{"1.1 quorvel-0123456789abcdef"}, {{"1.1", "quorvel-0123456789abcdef", ""}}},
        // Comments hold commas, nested parentheses, quoted pairs and non-ASCII bytes.
        {{"1.1 p (Apache/2.4, mod_proxy), 1.1 q"}, {{"1.1", "p", "Apache/2.4, mod_proxy"}, {"1.1", "q", ""}}},
        {{"1.1 p (a (nested, (deep)) b), 1.1 q"}, {{"1.1", "p", "a (nested, (deep)) b"}, {"1.1", "q", ""}}},
        {{R"(1.1 p (\) and \( and \\ and \,), 1.1 q)"}, {{"1.1", "p", R"(\) and \( and \\ and \,)"}, {"1.1", "q", ""}}},
        {{"1.1 p (caf\xC3\xA9), 1.1 q ()"}, {{"1.1", "p", "caf\xC3\xA9"}, {"1.1", "q", ""}}},
        // Blanks around and inside elements, empty elements and values.
        {{" \t1.1\t \tp \t(c)\t , ,, 1.1  q\t", "", ",", " , 1.1 r,"},
         {{"1.1", "p", "c"}, {"1.1", "q", ""}, {"1.1", "r", ""}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const auto list = ParseVia(c.values);
        EXPECT_EQ(list.entries, c.entries) << c.values.front();
        EXPECT_FALSE(list.truncated);
    }
}

TEST(ParseVia, SkipsElementsThatDoNotReadAndGoesOn)
{
    // Each case holds one good element after the bad ones, so this single result proves both that
    // the bad ones were dropped and that reading went on.
    const Entries onlyB{{"1.1", "b", ""}};
    // Among the bad elements are a missing received-by, a port that isn't a number, unclosed or
    // empty brackets, control characters and text after a comment. The case with a NUL byte gives
    // its length, 13, because the literal would otherwise end at that byte.
    const std::vector<Values> cases = {
        {"junk, 1.1 b"},
        {"1.1, 1.1 b"},
        {"1.1 a c, 1.1 b"},
        {"1.1 a(no blank before), 1.1 b"},
        {"1.1 a (x) trailing, 1.1 b"},
        {"HTTP/ a, /1.1 a, HTTP/1.1/x a, 1.1 b"},
        {"1.1 a:x, 1.1 [::1, 1.1 [], 1.1 [g::1], 1.1 b"},
        {"1.1 a;x=1, 1.1 \"a\", 1.1 a@b, 1.1 b"},
        {"1.1 a\x01, 1.1 a\r\nX: y, 1.1 a (bell\x07), 1.1 b"},
        {std::string_view("1.1 a\0, 1.1 b", 13)},
        // A comma inside a bad element's comment does not start the next element.
        {"junk (x, 1.1 evil), 1.1 b"},
        // An unclosed comment ends its own value, not the next one.
        {"1.1 a (unclosed, 1.1 evil", "1.1 b"},
        {"1.1 a (x\\", "1.1 b"},
        {"1.1 a (x) (y), 1.1 b"},
    };
    for (const Values& values : cases) {
        const auto list = ParseVia(values);
        EXPECT_EQ(list.entries, onlyB) << values.front();
        // Dropping a bad element isn't truncation; the flag is kept for the bound.
        EXPECT_FALSE(list.truncated);
    }
}

TEST(ParseVia, StopsAtTheBound)
{
    // Writes numbered elements, each followed by a comma: chain(2, 2) gives "1.1 r2, 1.1 r3, ".
    // The empty element after the last comma must not count as left over.
    auto chain = [](std::size_t from, std::size_t count) {
        std::string value;
        for (std::size_t i = from; i < from + count; ++i) {
            value += "1.1 r";
            value += std::to_string(i);
            value += ", ";
        }
        return value;
    };
    // Values holds only views, so these strings are named locals that live as long as the cases.
    const std::string full = chain(0, kMaxViaEntries);
    const std::string fullAndBlanks = full + " , ,\t";
    const std::string more = chain(0, kMaxViaEntries + 10);
    const std::string firstHalf = chain(0, kMaxViaEntries / 2);
    // The two halves fill the bound only while kMaxViaEntries is even; a bound of 5 would give 2 +
    // 2 entries.
    const std::string secondHalf = chain(kMaxViaEntries / 2, kMaxViaEntries / 2);
    const std::string extra = chain(kMaxViaEntries, 1);
    const std::string lastName = std::string("r").append(std::to_string(kMaxViaEntries - 1));
    struct Case {
        Values values;
        bool truncated;
    };
    // The bound spans all values together: two halves fill it, and one more element in a third
    // value sets the flag.
    const Case cases[] = {
        {{full}, false},
        {{fullAndBlanks}, false},
        {{firstHalf, secondHalf, "", " ,"}, false},
        {{more}, true},
        {{firstHalf, secondHalf, extra}, true},
        // Left-over elements count even when they would not read.
        {{full, "junk"}, true},
    };
    for (const Case& c : cases) {
        const auto list = ParseVia(c.values);
        // Stops the test here on a wrong size, since front and back need a non-empty list.
        ASSERT_EQ(list.entries.size(), kMaxViaEntries);
        EXPECT_EQ(list.entries.front().receivedBy, "r0");
        EXPECT_EQ(list.entries.back().receivedBy, lastName);
        EXPECT_EQ(list.truncated, c.truncated) << c.values.back();
    }

    // Junk and empty elements don't use up the bound of 2: a and b fill it, and c is what sets the
    // flag.
    const auto two = ParseVia({"junk, 1.1 a, , 1.1 b, 1.1 c"}, 2);
    EXPECT_EQ(two.entries, (Entries{{"1.1", "a", ""}, {"1.1", "b", ""}}));
    EXPECT_TRUE(two.truncated);
}

TEST(ViaNames, MatchesReceivedByExactly)
{
    // Four near misses: the name only in a comment, in other case, with a port, and one character
    // short.
    const auto entries = ParseVia({"1.1 proxy (quorvel-0123456789abcdef), 1.1 Quorvel-0123456789ABCDEF",
                                   "1.1 quorvel-0123456789abcdef:80, 1.1 quorvel-0123456789abcde"})
                             .entries;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_FALSE(ViaNames(entries, "quorvel-0123456789abcdef"));
    EXPECT_FALSE(ViaNames(entries, ""));
    EXPECT_FALSE(ViaNames({}, "quorvel-0123456789abcdef"));

    // A copy with the exact name added, so the change from false to true comes from that entry
    // alone.
    auto withMark = entries;
    withMark.push_back({"1.1", "quorvel-0123456789abcdef", ""});
    EXPECT_TRUE(ViaNames(withMark, "quorvel-0123456789abcdef"));
    EXPECT_TRUE(ViaNames(entries, "quorvel-0123456789abcdef:80"));
}

TEST(RenderVia, ListsEntriesWithoutCommentsAndReadsBack)
{
    struct Case {
        Entries entries;
        const char* value;
    };
    // An entry left out takes its separator with it: if none remains, the value is empty.
    const Case cases[] = {
        {{{"1.1", "a", ""}}, "1.1 a"},
        {{{"1.1", "a", "x, y"}, {"HTTP/2", "[::1]:443", "(z)"}}, "1.1 a, HTTP/2 [::1]:443"},
        {{}, ""},
        // What would not read back (or would smuggle a header line) is left out.
        {{{"1.1", "a\r\nX-Injected: 1", ""}, {"1.1", "b", ""}}, "1.1 b"},
        {{{"", "a", ""}, {"1.1", "", ""}, {"1 1", "a", ""}, {"1.1", "a b", ""}, {"1.1", "a,b", ""}}, ""},
        {{{"1.1", "a (c)", ""}, {"1.1", "a", ""}, {"HTTP/", "a", ""}}, "1.1 a"},
    };
    for (const Case& c : cases) EXPECT_EQ(RenderVia(c.entries), c.value);

    // Rendered as "1.1 a, HTTP/2 b:8080, 1.0 [::1]": the three entries come back in order, without
    // comments, and junk was already lost in the first parse.
    const auto carried = ParseVia({"1.1 a (x, (y)), HTTP/2 b:8080", "1.0 [::1] (z), junk"}).entries;
    const Entries clean{{"1.1", "a", ""}, {"HTTP/2", "b:8080", ""}, {"1.0", "[::1]", ""}};
    EXPECT_EQ(ParseVia({RenderVia(carried)}).entries, clean);
}

TEST(MakeViaPseudonym, IsRandomAndReadsBackAsReceivedBy)
{
    const std::string first = platform::http::MakeViaPseudonym();
    const std::string second = platform::http::MakeViaPseudonym();
    // regex_match covers the whole string, so nothing may surround the prefix and its 16 hex
    // digits. These stand for 64 bits, which makes two equal names in a row practically
    // impossible.
    EXPECT_TRUE(std::regex_match(first, std::regex("quorvel-[0-9a-f]{16}"))) << first;
    EXPECT_NE(first, second);
    const std::string value = "1.1 " + first;
    // If the name didn't read as a received-by, ParseVia would skip the entry and ViaNames could
    // not find it.
    EXPECT_EQ(ParseVia({value}).entries, (Entries{{"1.1", first, ""}}));
}

} // namespace
