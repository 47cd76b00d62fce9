#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::yaml {

enum class NodeKind { Scalar, Mapping, Sequence };

// How a scalar was written; only a plain scalar can be a null, a boolean or a number.
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;

struct Pair {
    const Node* key;
    const Node* value;
};

// One node of a loaded document. An alias is the very node it names, so a node may be reached from
// several places (and, through a recursive anchor, from inside itself).
struct Node {
    NodeKind kind = NodeKind::Scalar;
    std::size_t line = 0; // 1-based line where the node starts
    std::string value;    // scalar text as read, escapes resolved
    ScalarStyle style = ScalarStyle::Plain;
    std::vector<const Node*> items; // sequence items in order
    std::vector<Pair> pairs;        // mapping pairs in order, repeated keys kept
};

// The first document of a text. Nodes point at each other, so a document moves but never copies.
class Document {
public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Null for a text that holds no node (empty, or only comments).
    const Node* Root() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

private:
    friend platform::Result<Document> LoadDocument(std::string_view text);
    std::vector<Node> nodes_; // the root first
};

// Loads the first document of text; a syntax error names its line: "yaml: line 3: did not find expected ...".
platform::Result<Document> LoadDocument(std::string_view text);

} // namespace platform::yaml
