/*
 * Turns an escaped request path into the key for route lookup by decoding it, escaping the result
 * canonically and comparing that with the input. A match means decoding lost nothing, so the
 * decoded text is used; otherwise the client's own spelling is kept.
 */
#include "platform/mux/routing_path.hpp"

namespace platform::mux {
namespace {

// Characters a path keeps unescaped in its canonical form: unreserved ones and the sub-delimiters
// and separators that mean nothing special inside a path.
bool StaysUnescaped(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Targets reach here already validated, so every '%' starts a well-formed escape.
std::string DecodeEscapes(std::string_view encoded)
{
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Both hex digits must lie inside the text; a trailing "%2" is copied as it stands.
        if (encoded[i] == '%' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
            HexValue(encoded[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
            i += 2;
        } else {
            decoded += encoded[i];
        }
    }
    return decoded;
}

std::string CanonicalEscape(std::string_view decoded)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(decoded.size());
    for (unsigned char c : decoded) {
        if (StaysUnescaped(c)) {
            escaped += static_cast<char>(c);
        } else {
            // Upper-case digits make "%c3" differ from its canonical "%C3", so a path with the
            // former stays encoded.
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        }
    }
    return escaped;
}

} // namespace

std::string RoutingPath(std::string_view encodedPath)
{
    if (encodedPath.empty()) return "/";
    bool canonicalAsIs = true;
    for (unsigned char c : encodedPath) {
        if (!StaysUnescaped(c)) {
            canonicalAsIs = false;
            break;
        }
    }
    if (canonicalAsIs) return std::string(encodedPath);

    std::string decoded = DecodeEscapes(encodedPath);
    // "/a%20b" decodes to "/a b" and escapes back to itself, so "/a b" is the key. "/a%2Fb"
    // decodes to "/a/b", which escapes to "/a/b", so the escaped form stays and cannot match the
    // route "/a/b".
    if (CanonicalEscape(decoded) == encodedPath) return decoded;
    return std::string(encodedPath);
}

std::string DecodePath(std::string_view encodedPath) { return DecodeEscapes(encodedPath); }

} // namespace platform::mux
