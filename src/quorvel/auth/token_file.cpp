/*
 * Turns the text of a tokens file into a TokenTable, or into one error that lists what is wrong
 * with it. ReadTokenFile loads the whole file and hands it to ParseTokens, which cuts it into
 * lines, splits each with Fields and checks name and token. Two maps remember where each name and
 * token was first seen. A single problem is enough to withhold the whole table.
 */
#include "quorvel/auth/token_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "platform/posix/error_text.hpp"

namespace quorvel::auth {

namespace {

// The carriage return counts as a blank, so a file with CRLF line ends does not get one stuck to
// its tokens. A newline needs no mention, as ParseTokens has already cut the text there.
bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v'; }

bool IsAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); }

bool IsNameCharacter(char ch) { return IsAlnum(ch) || ch == '-' || ch == '_' || ch == '.'; }

// RFC 6750's b64token characters: what fits an Authorization header unquoted.
bool IsTokenCharacter(char ch)
{
    return IsAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '+' || ch == '/' || ch == '=';
}

bool AllOf(std::string_view text, bool (*allowed)(char))
{
    for (char ch : text) {
        if (!allowed(ch)) return false;
    }
    return true;
}

// The blank-separated fields of a line, up to its comment.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        // The "#" is tested only where a field would start, so "abc#1" stays one field. The fields
        // are views into line and are valid only as long as its text.
        if (at == line.size() || line[at] == '#') break;
        std::size_t end = at;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

} // namespace

platform::Result<TokenTable> ParseTokens(std::string_view text)
{
    std::vector<KnownToken> tokens;
    std::vector<std::string> problems;
    // With std::less<> the maps can be searched by a string_view without building a string first.
    std::map<std::string, std::size_t, std::less<>> nameLines;
    std::map<std::string, std::size_t, std::less<>> tokenLines;
    const auto problem = [&](std::size_t line, const std::string& what) {
        problems.push_back("line " + std::to_string(line) + ": " + what);
    };

    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // On a last line without a newline end is the size, so start passes it and the loop stops.
        // A closing newline adds no extra line: for "a b\n" start becomes 4, the size.
        start = end + 1;
        ++lineNumber;

        const auto fields = Fields(line);
        if (fields.empty()) continue;
        // Such a line is dropped before the maps see it, so its fields do not count as earlier
        // uses of a name or token.
        if (fields.size() != 2) {
            problem(lineNumber, "expected <name> <token>");
            continue;
        }
        const std::string_view name = fields[0];
        const std::string_view token = fields[1];
        // Name and token are checked separately, so one line can report a problem with each.
        bool fine = true;
        if (!AllOf(name, IsNameCharacter)) {
            problem(lineNumber, "a name holds only letters, digits, '-', '_' and '.'");
            fine = false;
        } else if (auto earlier = nameLines.find(name); earlier != nameLines.end()) {
            // The name can be put in the message because the branch above has already refused any
            // character outside the plain set.
            problem(lineNumber, "name " + std::string(name) + " repeated (first given on line " +
                                    std::to_string(earlier->second) + ")");
            fine = false;
        }
        if (token.size() < minTokenLength) {
            problem(lineNumber, "token shorter than " + std::to_string(minTokenLength) + " characters");
            fine = false;
        } else if (!AllOf(token, IsTokenCharacter)) {
            problem(lineNumber, "a token holds only letters, digits and - . _ ~ + / =");
            fine = false;
        } else if (auto earlier = tokenLines.find(token); earlier != tokenLines.end()) {
            problem(lineNumber, "token repeated (first given on line " + std::to_string(earlier->second) + ")");
            fine = false;
        }
        nameLines.emplace(name, lineNumber);
        tokenLines.emplace(token, lineNumber);
        // Copied, because the views point into the caller's text while the table outlives it.
        if (fine) tokens.push_back(KnownToken{std::string(name), std::string(token)});
    }
    // Added only when nothing else is wrong; a file whose lines were all refused has its reasons
    // already.
    if (problems.empty() && tokens.empty()) problems.push_back("no token");

    if (problems.empty()) return TokenTable(std::move(tokens));
    std::string joined;
    for (const std::string& each : problems) {
        if (!joined.empty()) joined += "\n  ";
        joined += each;
    }
    return platform::Error::New(std::move(joined));
}

platform::Result<TokenTable> ReadTokenFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return platform::Error::New("open " + path + ": " + platform::posix::ErrorText(errno));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return platform::Error::New("read " + path + ": " + platform::posix::ErrorText(errno));
    return ParseTokens(text);
}

std::string TokenFileFailureMessage(std::string_view kind, const std::string& path)
{
    return "failed to read " + std::string(kind) + " tokens from " + path;
}

} // namespace quorvel::auth
