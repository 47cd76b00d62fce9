/*
 * Splits a path at its slashes into a stack of elements, lets ".." pop that stack and joins what
 * remains. Joining two paths only glues them together and leaves the tidying to the same pass.
 */
#include "chainmonitoring/lexical_path.hpp"

#include <vector>

namespace chainmonitoring {

std::string CleanPath(std::string_view path)
{
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    // The bound is inclusive: for "a/" the last round starts at 2, the size, and finds an empty
    // element, which is dropped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(start, end - start);
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                // Leading ".." elements of a relative path must survive: "a/../../b" becomes
                // "../b", while "/../b" becomes "/b".
                elements.push_back(element);
            }
        } else if (!element.empty() && element != ".") {
            elements.push_back(element);
        }
        start = end + 1;
    }

    std::string cleaned = rooted ? "/" : "";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) cleaned += '/';
        cleaned += elements[i];
    }
    if (cleaned.empty()) return ".";
    return cleaned;
}

std::string JoinPath(std::string_view directory, std::string_view name)
{
    if (directory.empty()) return CleanPath(name);
    std::string joined(directory);
    joined += '/';
    joined += name;
    return CleanPath(joined);
}

} // namespace chainmonitoring
