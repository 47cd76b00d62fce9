/*
 * Loads the producers' and the subscribers' token tables through one lambda, which turns a failure
 * into its record and cause. An empty path leaves the table as it was passed in.
 */
#include "quorvel/auth/relay_tokens.hpp"

#include "quorvel/auth/token_file.hpp"

namespace quorvel::auth {

std::optional<TokenFileFailure> ReadRelayTokens(const AuthConfig& config, RelayTokens& tokens)
{
    const auto read = [](std::string_view kind, const std::string& path,
                         std::shared_ptr<const TokenTable>& table) -> std::optional<TokenFileFailure> {
        if (path.empty()) return std::nullopt;
        auto parsed = ReadTokenFile(path);
        if (!parsed) return TokenFileFailure{TokenFileFailureMessage(kind, path), parsed.error()};
        table = std::make_shared<const TokenTable>(std::move(parsed).value());
        return std::nullopt;
    };
    // A failure here returns before the subscribers' file is opened, whereas a later failure there
    // leaves the new producers' table in tokens.
    if (auto failure = read("producer", config.ProducerTokensFile, tokens.producers)) return failure;
    return read("subscriber", config.SubscriberTokensFile, tokens.subscribers);
}

} // namespace quorvel::auth
