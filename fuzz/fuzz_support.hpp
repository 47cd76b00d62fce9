#pragma once

// Shared by the fuzz targets: a check that stops the run with a readable reason, and helpers that
// walk decoded JSON values without recursion.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace fuzz {

// Unlike assert, active in every build type: a failed invariant is a finding.
#define FUZZ_CHECK(condition, ...)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "\n%s:%d: invariant failed: %s\n  ", __FILE__, __LINE__, #condition);                 \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
            std::fprintf(stderr, "\n");                                                                                \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

// The text, or its start when long, for failure messages.
inline std::string_view Excerpt(std::string_view text, std::size_t limit = 200) { return text.substr(0, limit); }

// Calls visit(value) on value and on everything nested in it, parents before children.
template <class Visit>
void ForEachValue(const platform::json::Value& root, Visit visit)
{
    std::vector<const platform::json::Value*> pending{&root};
    while (!pending.empty()) {
        const platform::json::Value* value = pending.back();
        pending.pop_back();
        visit(*value);
        if (value->IsArray()) {
            for (const auto& element : value->AsArray()) pending.push_back(&element);
        } else if (value->IsObject()) {
            for (const auto& member : value->AsObject()) pending.push_back(&member.second);
        }
    }
}

// value with every integer turned into the double the writer prints for it.
inline platform::json::Value IntegersAsDoubles(platform::json::Value value)
{
    std::vector<platform::json::Value*> pending{&value};
    while (!pending.empty()) {
        platform::json::Value* current = pending.back();
        pending.pop_back();
        if (current->IsInteger()) {
            current->data = static_cast<double>(current->AsInteger());
        } else if (current->IsArray()) {
            for (auto& element : current->AsArray()) pending.push_back(&element);
        } else if (current->IsObject()) {
            for (auto& member : current->AsObject()) pending.push_back(&member.second);
        }
    }
    return value;
}

} // namespace fuzz
