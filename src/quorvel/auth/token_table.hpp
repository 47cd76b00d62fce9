#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::auth {

// One line of a tokens file: who presents the token, and the token.
struct KnownToken {
    std::string name;
    std::string token;
};

// The tokens a route accepts, with their holders' names. Made once at start, then only read: safe to
// use from every thread.
class TokenTable {
public:
    explicit TokenTable(std::vector<KnownToken> tokens) : tokens_(std::move(tokens)) {}

    // The name of the holder of presented, or nullptr when no known token equals it. Every known token
    // is compared over the whole of presented, without stopping at a match or a difference, so the time
    // taken tells nothing of how much of a token was right or which one matched. The name lives as long
    // as the table.
    const std::string* NameOf(std::string_view presented) const;

    std::vector<std::string> Names() const;

private:
    std::vector<KnownToken> tokens_;
};

} // namespace quorvel::auth
