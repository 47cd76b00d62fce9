#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "quorvel/auth/token_table.hpp"

namespace quorvel::auth {

// Tokens shorter than this are refused: they could be guessed.
inline constexpr std::size_t minTokenLength = 16;

// The lines of a tokens file: "<name> <token>", separated by blanks; "#" at the start of a line or
// after a blank starts a comment; blank lines count for nothing. Names are letters, digits, "-", "_"
// and "."; tokens are at least minTokenLength of the characters a bearer token may hold (letters,
// digits, "-", ".", "_", "~", "+", "/", "="). Every problem is reported, one per line of the error with
// its line number ("line 3: token shorter than 16 characters"), never with a token's text. A file
// without any token is a problem too.
platform::Result<TokenTable> ParseTokens(std::string_view text);

// Reads and parses the file at path; a file that cannot be read gives the system's error naming the
// operation and the path ("open <path>: no such file or directory"), one that can, its problems.
platform::Result<TokenTable> ReadTokenFile(const std::string& path);

// The start's record when the tokens file of kind ("producer", "subscriber") at path cannot be read.
std::string TokenFileFailureMessage(std::string_view kind, const std::string& path);

} // namespace quorvel::auth
