/*
 * Turns nodes of a parsed YAML document into plain values while gathering problems instead of
 * stopping at the first. A caller walks the tree from the root: Fields and Items open a container
 * and give its children, then Text, Int64 and Bool read the leaves. Each wrong node goes through
 * report into problems_, and the walk carries on with an empty, zero or unchanged value. Results
 * are therefore usable only once Finish, called after the whole walk, returns no error.
 */
#include "platform/yaml/strict_decoder.hpp"

#include <algorithm>

#include "platform/yaml/scalars.hpp"

namespace platform::yaml {
namespace {

// Problems are one per line, so a value is shown escaped and, when long, cut short.
std::string printable(std::string_view text)
{
    // The limit counts bytes of the input, not of the output: 41 bytes give the first 40 and
    // "...", and escapes can make the shown text longer than that.
    constexpr std::size_t maxShown = 40;
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < maxShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') shown += "\\n";
        else if (c == '\t') shown += "\\t";
        else if (c == '\r') shown += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            // High then low half of the byte, so 0x1b becomes \x1b. The unsigned type matters: as
            // a signed char, bytes from 0x80 up would be negative and pass for control characters.
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0xf];
        } else shown += static_cast<char>(c);
    }
    if (text.size() > maxShown) shown += "...";
    return shown;
}

// Appended rather than "\"" + printable(text): g++ 12 warns falsely there (-Wrestrict, GCC bug 105651).
std::string quoted(std::string_view text)
{
    std::string shown = "\"";
    shown += printable(text);
    shown += '"';
    return shown;
}

std::string kindName(const Node& node)
{
    switch (node.kind) {
    case NodeKind::Mapping: return "a mapping";
    case NodeKind::Sequence: return "a sequence";
    case NodeKind::Scalar: break;
    }
    // Only scalars get here. The style is named because it decides the outcome: a plain 5 is a
    // number, a quoted "5" is text.
    switch (node.style) {
    case ScalarStyle::Plain: return "the scalar " + printable(node.value);
    case ScalarStyle::SingleQuoted:
    case ScalarStyle::DoubleQuoted: return "quoted text " + quoted(node.value);
    case ScalarStyle::Literal:
    case ScalarStyle::Folded: break;
    }
    return "block text " + quoted(node.value);
}

} // namespace

// The empty path adds no leading dot: "logging" under the document is just "logging", and "level"
// below that is "logging.level".
std::string ChildPath(const std::string& path, std::string_view key)
{
    if (path.empty()) return std::string(key);
    std::string child = path;
    child += '.';
    child += key;
    return child;
}

std::string ItemPath(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

void StrictDecoder::report(std::size_t line, const std::string& path, std::string problem)
{
    std::string text = "line " + std::to_string(line) + ": ";
    text += path.empty() ? std::string("document") : printable(path);
    text += ": ";
    text += problem;
    problems_.push_back(Problem{line, std::move(text)});
}

// Each returned key is a view into the key node's value and each value a pointer into the tree, so
// the fields must not outlive the document. After a null or a wrong kind the list is empty and the
// caller's loop simply does nothing.
std::vector<Field> StrictDecoder::Fields(const Node& node, const std::string& path,
                                         std::initializer_list<std::string_view> knownKeys)
{
    std::vector<Field> fields;
    if (IsNull(node)) return fields;
    if (node.kind != NodeKind::Mapping) {
        report(node.line, path, "expected a mapping, found " + kindName(node));
        return fields;
    }
    for (const Pair& pair : node.pairs) {
        const Node& key = *pair.key;
        if (key.kind != NodeKind::Scalar) {
            report(key.line, path, "a key must be a scalar, found " + kindName(key));
            continue;
        }
        if (std::find(knownKeys.begin(), knownKeys.end(), key.value) == knownKeys.end()) {
            report(key.line, ChildPath(path, key.value), "unknown key");
            continue;
        }
        // The search finds the earliest field with this key, so a third occurrence also names the
        // line of the first.
        const auto earlier =
            std::find_if(fields.begin(), fields.end(), [&](const Field& field) { return field.key == key.value; });
        if (earlier != fields.end()) {
            report(key.line, ChildPath(path, key.value),
                   "repeated key (first given on line " + std::to_string(earlier->line) + ")");
        }
        // A repeated key is still added. A caller that assigns field by field ends up with the
        // last value, but Finish then returns an error anyway.
        fields.push_back(Field{key.value, pair.value, ChildPath(path, key.value), key.line});
    }
    return fields;
}

std::vector<const Node*> StrictDecoder::Items(const Node& node, const std::string& path)
{
    if (IsNull(node)) return {};
    if (node.kind != NodeKind::Sequence) {
        report(node.line, path, "expected a sequence, found " + kindName(node));
        return {};
    }
    return node.items;
}

void StrictDecoder::Text(const Node& node, const std::string& path, std::string& out)
{
    std::optional<std::string> text;
    Text(node, path, text);
    out = text.value_or(std::string{});
}

// Cleared first, so a wrong kind or a null leaves it absent and no earlier value survives. A
// quoted "" is not null and gives a present, empty string.
void StrictDecoder::Text(const Node& node, const std::string& path, std::optional<std::string>& out)
{
    out.reset();
    if (node.kind != NodeKind::Scalar) {
        report(node.line, path, "expected a text, found " + kindName(node));
        return;
    }
    if (!IsNull(node)) out = node.value;
}

// Expects that the caller has dealt with null already: here a plain ~ would go on to ParseInt64
// and be reported as a bad number.
std::optional<std::int64_t> StrictDecoder::integer(const Node& node, const std::string& path)
{
    if (node.kind != NodeKind::Scalar) {
        report(node.line, path, "expected an integer, found " + kindName(node));
        return std::nullopt;
    }
    if (node.style != ScalarStyle::Plain) {
        report(node.line, path, "expected an integer, found " + kindName(node));
        return std::nullopt;
    }
    // ParseInt64 would refuse these words as well; testing them first lets the message say that a
    // boolean was found.
    if (IsBool(node.value)) {
        report(node.line, path, "expected an integer, found the boolean " + node.value);
        return std::nullopt;
    }
    platform::Result<std::int64_t> value = ParseInt64(node.value);
    if (!value) {
        report(node.line, path, value.error().Text() + ": " + printable(node.value));
        return std::nullopt;
    }
    return *value;
}

// Both null and a reported problem end as 0 here; only the report tells them apart. Callers that
// must distinguish null from 0 use the optional overload.
void StrictDecoder::Int64(const Node& node, const std::string& path, std::int64_t& out)
{
    std::optional<std::int64_t> value;
    Int64(node, path, value);
    out = value.value_or(0);
}

void StrictDecoder::Int64(const Node& node, const std::string& path, std::optional<std::int64_t>& out)
{
    out.reset();
    if (IsNull(node)) return;
    out = integer(node, path);
}

// A reported problem leaves out untouched, just as null does, so a default set beforehand stays in
// place.
void StrictDecoder::Bool(const Node& node, const std::string& path, bool& out)
{
    if (IsNull(node)) return;
    if (node.kind != NodeKind::Scalar || node.style != ScalarStyle::Plain || !IsBool(node.value)) {
        report(node.line, path,
               "expected a boolean, found " + (node.kind == NodeKind::Scalar ? printable(node.value) : kindName(node)));
        return;
    }
    out = IsTrue(node.value);
}

void StrictDecoder::Report(const Node& node, const std::string& path, std::string problem)
{
    report(node.line, path, std::move(problem));
}

platform::Error StrictDecoder::Finish() const
{
    if (problems_.empty()) return {};
    // Sorting a copy keeps this const and lets more problems be reported afterwards. The sort is
    // stable, so problems on one line stay in the order they were reported.
    std::vector<Problem> ordered = problems_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    std::string text = "yaml: decoding errors:";
    for (const Problem& problem : ordered) {
        text += "\n  ";
        text += problem.text;
    }
    return platform::Error::New(std::move(text));
}

} // namespace platform::yaml
