#include "quorvel/auth/token_table.hpp"

#include <cstdint>

namespace quorvel::auth {

namespace {

// 0 when presented equals known, otherwise not 0; the loop's length depends on presented alone.
std::uint64_t Difference(std::string_view presented, const std::string& known)
{
    std::uint64_t difference = presented.size() ^ known.size();
    // A known token is never empty (a tokens file refuses short ones).
    for (std::size_t i = 0; i < presented.size(); ++i) {
        difference |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(known[i % known.size()]);
    }
    return difference;
}

} // namespace

const std::string* TokenTable::NameOf(std::string_view presented) const
{
    std::size_t found = tokens_.size();
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        const std::uint64_t difference = Difference(presented, tokens_[i].token);
        // All ones when the difference is 0, else 0: the match is taken without a branch on it.
        const std::uint64_t same = ((difference | (0 - difference)) >> 63) - 1;
        found = static_cast<std::size_t>((found & ~same) | (i & same));
    }
    return found < tokens_.size() ? &tokens_[found].name : nullptr;
}

std::vector<std::string> TokenTable::Names() const
{
    std::vector<std::string> names;
    names.reserve(tokens_.size());
    for (const KnownToken& known : tokens_) names.push_back(known.name);
    return names;
}

} // namespace quorvel::auth
