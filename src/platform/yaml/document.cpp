/*
 * Loads YAML text with libyaml and copies the result into a Document that no longer depends on the
 * library or on the text. LoadDocument lets the parser build libyaml's own node table, then
 * converts it entry by entry, turning numeric node ids into pointers within nodes_. Two small
 * owners release the libyaml objects on every return path. When parsing fails, syntaxError builds
 * the message from the parser's error fields, so it has to run while the parser is still alive.
 */
#include "platform/yaml/document.hpp"

#include <algorithm>
#include <string>

#include <yaml.h>

namespace platform::yaml {
namespace {

// Owns a libyaml parser for one call.
class Parser {
public:
    explicit Parser(std::string_view text) : ok_(yaml_parser_initialize(&parser_) != 0)
    {
        if (ok_) {
            // libyaml keeps a pointer to these bytes instead of copying them, so the text must
            // stay valid until loading is done.
            yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        }
    }
    ~Parser()
    {
        if (ok_) yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }

private:
    // Must stay declared before ok_: members are initialized in declaration order, and ok_'s
    // initializer fills this struct. The other way round, the {} would wipe the initialized
    // parser.
    yaml_parser_t parser_{};
    bool ok_;
};

// Owns a document that yaml_parser_load filled.
class LoadedDocument {
public:
    LoadedDocument() = default;
    ~LoadedDocument()
    {
        if (loaded) yaml_document_delete(&document);
    }
    LoadedDocument(const LoadedDocument&) = delete;
    LoadedDocument& operator=(const LoadedDocument&) = delete;

    yaml_document_t document{};
    // Set only after a successful load, so the destructor never deletes a document that was not
    // filled.
    bool loaded = false;
};

std::size_t countLines(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Takes the lowest four bits first and puts each digit in front, then pads to an even length: 1
// becomes "01" and 0x110 becomes "0110". The do-while makes zero yield a digit too, so 0 gives
// "00".
std::string hexDigits(unsigned value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    if (text.size() % 2 != 0) text.insert(text.begin(), '0');
    return text;
}

// "yaml: line L: <problem>", plus where the enclosing construct began when that is elsewhere (an
// unclosed quote is only noticed at the end of the text).
platform::Error syntaxError(const yaml_parser_t& parser, std::string_view text)
{
    if (parser.error == YAML_MEMORY_ERROR) return platform::Error::New("yaml: out of memory");

    const std::string problem = parser.problem != nullptr ? parser.problem : "unknown syntax error";
    std::size_t line = 0;
    if (parser.error == YAML_READER_ERROR) {
        // The reader reports a byte offset, not a mark.
        line = countLines(text, parser.problem_offset);
    } else {
        // Marks count lines from 0, messages from 1.
        line = parser.problem_mark.line + 1;
    }
    std::string message = "yaml: line " + std::to_string(line) + ": " + problem;
    // A negative problem_value means there is no offending value to show; a value of 1 adds "
    // #01".
    if (parser.error == YAML_READER_ERROR && parser.problem_value >= 0) {
        message += " #";
        message += hexDigits(static_cast<unsigned>(parser.problem_value));
    }
    if (parser.context != nullptr && parser.context_mark.line + 1 != line) {
        message += " (";
        message += parser.context;
        message += " from line " + std::to_string(parser.context_mark.line + 1) + ")";
    }
    return platform::Error::New(std::move(message));
}

ScalarStyle styleOf(yaml_scalar_style_t style)
{
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
    }
}

} // namespace

platform::Result<Document> LoadDocument(std::string_view text)
{
    Parser parser(text);
    if (!parser.ok()) return platform::Error::New("yaml: out of memory");

    LoadedDocument loaded;
    // A text without any node also loads successfully; count is then 0 and the Document stays
    // empty.
    if (yaml_parser_load(parser.get(), &loaded.document) == 0) return syntaxError(*parser.get(), text);
    loaded.loaded = true;

    // libyaml numbers nodes from 1 and puts the root first; node ids become indices into nodes_.
    const yaml_document_t& source = loaded.document;
    const std::size_t count = static_cast<std::size_t>(source.nodes.top - source.nodes.start);
    Document document;
    // All nodes are created before the first pointer is taken. Growing the vector later would move
    // them and leave the pointers in items and pairs dangling. It also lets a node point to one
    // that is not filled yet.
    document.nodes_.resize(count);
    auto nodeAt = [&](int id) -> const Node* {
        // Id 1 maps to index 0; an id outside 1 to count gives null, and the loops below leave
        // such an entry out.
        if (id < 1 || static_cast<std::size_t>(id) > count) return nullptr;
        return &document.nodes_[static_cast<std::size_t>(id) - 1];
    };

    for (std::size_t i = 0; i < count; ++i) {
        const yaml_node_t& from = source.nodes.start[i];
        Node& to = document.nodes_[i];
        to.line = from.start_mark.line + 1;
        switch (from.type) {
        case YAML_MAPPING_NODE:
            to.kind = NodeKind::Mapping;
            for (const yaml_node_pair_t* p = from.data.mapping.pairs.start; p < from.data.mapping.pairs.top; ++p) {
                const Node* key = nodeAt(p->key);
                const Node* value = nodeAt(p->value);
                if (key != nullptr && value != nullptr) to.pairs.push_back(Pair{key, value});
            }
            break;
        case YAML_SEQUENCE_NODE:
            to.kind = NodeKind::Sequence;
            for (const yaml_node_item_t* item = from.data.sequence.items.start; item < from.data.sequence.items.top;
                 ++item) {
                if (const Node* node = nodeAt(*item)) to.items.push_back(node);
            }
            break;
        default:
            to.kind = NodeKind::Scalar;
            // Copied by length, because a scalar may contain zero bytes and the libyaml buffer is
            // freed on return.
            to.value.assign(reinterpret_cast<const char*>(from.data.scalar.value), from.data.scalar.length);
            to.style = styleOf(from.data.scalar.style);
            break;
        }
    }
    // Moving the vector hands over its storage, so the node addresses stay valid in the caller's
    // Document.
    return document;
}

} // namespace platform::yaml
