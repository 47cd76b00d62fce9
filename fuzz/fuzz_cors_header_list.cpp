// The cross-origin header-list parser on arbitrary header values, against the rule its interface
// documents, written out plainly here: split at "," and blanks; keep ASCII letters, digits, "-",
// "_" and "."; a letter is upper case when it opens its piece or follows a "-" (kept or not, the
// character before it in the piece counts), lower case otherwise; drop pieces left empty.
// Also: parsing a list of names that were already canonical and hold only letters, digits and
// single inner "-" gives them back unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/cors/header_list.hpp"

namespace {

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsKept(char c) { return IsLower(c) || IsUpper(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }

std::vector<std::string> Expected(std::string_view value)
{
    std::vector<std::string> names;
    std::string piece;
    auto finishPiece = [&] {
        std::string name;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
            if (!IsKept(c)) continue;
            const bool upper = i == 0 || piece[i - 1] == '-';
            if (upper && IsLower(c)) c = static_cast<char>(c - 32);
            if (!upper && IsUpper(c)) c = static_cast<char>(c + 32);
            name += c;
        }
        if (!name.empty()) names.push_back(name);
        piece.clear();
    };
    for (char c : value) {
        if (IsSeparator(c)) finishPiece();
        else piece += c;
    }
    finishPiece();
    return names;
}

std::string Describe(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) text += "[" + name + "]";
    return text;
}

// Whether parsing the name alone must give it back: canonical, and no "-" that could move case.
bool IsStable(const std::string& name)
{
    if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string::npos) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_' || c == '.') return false;
        const bool upper = i == 0 || name[i - 1] == '-';
        if ((upper && IsLower(c)) || (!upper && IsUpper(c))) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = platform::cors::ParseHeaderList(value);
    const std::vector<std::string> expected = Expected(value);
    FUZZ_CHECK(names == expected, "parsed %s, expected %s", Describe(names).c_str(), Describe(expected).c_str());

    std::string joined;
    std::vector<std::string> stable;
    for (const auto& name : names) {
        if (!IsStable(name)) continue;
        stable.push_back(name);
        joined += stable.size() % 2 == 0 ? ", " : "\t,";
        joined += name;
    }
    const auto again = platform::cors::ParseHeaderList(joined);
    FUZZ_CHECK(again == stable, "canonical names changed: %s -> %s", Describe(stable).c_str(), Describe(again).c_str());
    return 0;
}
