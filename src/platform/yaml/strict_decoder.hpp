#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/yaml/document.hpp"

namespace platform::yaml {

// A known key of a mapping with its value and the path that names the value in problems
// ("logging.log_files[0].filename").
struct Field {
    std::string_view key;
    const Node* value;
    std::string path;
    std::size_t line; // of the key
};

// Decodes a document into records without stopping at the first problem: every wrong kind, unknown
// key and repeated key is collected with its line, and Finish reports them together. Records are
// described by the caller; nulls give zero values (a null mapping has no fields, a null sequence no
// items, a null text is empty, a null integer 0, a null optional is absent).
class StrictDecoder {
public:
    // The pairs of a mapping whose key is one of knownKeys, in order and repeats included, so that
    // their values are checked too. Reports unknown, repeated and non-scalar keys, and a node that is
    // neither a mapping nor null. The empty path stands for the document itself.
    std::vector<Field> Fields(const Node& node, const std::string& path,
                              std::initializer_list<std::string_view> knownKeys);

    // The items of a sequence; reports a node that is neither a sequence nor null.
    std::vector<const Node*> Items(const Node& node, const std::string& path);

    // Any scalar, exactly as written.
    void Text(const Node& node, const std::string& path, std::string& out);
    void Text(const Node& node, const std::string& path, std::optional<std::string>& out);

    // A plain scalar in one of ParseInt64's notations.
    void Int64(const Node& node, const std::string& path, std::int64_t& out);
    // A plain boolean word; null leaves out as it was.
    void Bool(const Node& node, const std::string& path, bool& out);
    void Int64(const Node& node, const std::string& path, std::optional<std::int64_t>& out);

    // A problem of the caller's own with a value that decoded fine (out of range, unknown name).
    void Report(const Node& node, const std::string& path, std::string problem);

    // No error when nothing was reported; otherwise "yaml: decoding errors:" followed by one
    // "  line N: <path>: <problem>" line per problem, in line order.
    platform::Error Finish() const;

private:
    struct Problem {
        std::size_t line;
        std::string text;
    };
    void report(std::size_t line, const std::string& path, std::string problem);
    std::optional<std::int64_t> integer(const Node& node, const std::string& path);

    std::vector<Problem> problems_;
};

// path + "." + key, or key at the top.
std::string ChildPath(const std::string& path, std::string_view key);

// path + "[index]".
std::string ItemPath(const std::string& path, std::size_t index);

} // namespace platform::yaml
