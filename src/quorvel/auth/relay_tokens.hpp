#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "quorvel/auth/token_table.hpp"
#include "quorvel/config.hpp"

namespace quorvel::auth {

// The tokens of the auth section; a table is absent where no file is given.
struct RelayTokens {
    std::shared_ptr<const TokenTable> producers;
    std::shared_ptr<const TokenTable> subscribers;
};

// Why a tokens file could not be used: the start's record and its cause.
struct TokenFileFailure {
    std::string record;
    platform::Error cause;
};

// Reads the files the auth section names, producers' first.
std::optional<TokenFileFailure> ReadRelayTokens(const AuthConfig& config, RelayTokens& tokens);

} // namespace quorvel::auth
