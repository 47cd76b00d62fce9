#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A decoded JSON value. Numbers are doubles, except that a number written as an integer (no fraction,
// no exponent) within the 64-bit range keeps that integer, so that readers can insist on integers;
// objects keep their members as a list, in the order the decoder or the builder left them (see
// MemberOrder in parse.hpp).
struct Value {
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object, std::int64_t> data;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data(b) {}
    Value(double d) noexcept : data(d) {}
    Value(std::int64_t i) noexcept : data(i) {}
    Value(std::string s) noexcept : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {} // not bool
    Value(Array a) noexcept : data(std::move(a)) {}
    Value(Object o) noexcept : data(std::move(o)) {}

    // Copying, comparing and freeing work one level at a time, so that deeply nested documents
    // (thousands of levels) cannot exhaust the stack.
    Value(const Value& other)
    {
        if (HasNestedContainer(other)) CopyNested(other);
        else data = other.data;
    }
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other)
    {
        if (this != &other) *this = Value(other);
        return *this;
    }
    Value& operator=(Value&&) noexcept = default;
    ~Value()
    {
        if (!IsArray() && !IsObject()) return;
        // Ordinary documents are freed recursively; below a certain depth the rest of the tree is
        // freed from a heap list instead.
        if (++destroyDepth_ > kRecursiveDestroyDepth) ReleaseNested();
        else data = nullptr;
        --destroyDepth_;
    }

    bool IsNull() const noexcept { return data.index() == 0; }
    bool IsBool() const noexcept { return data.index() == 1; }
    bool IsNumber() const noexcept { return data.index() == 2 || data.index() == 6; }
    bool IsInteger() const noexcept { return data.index() == 6; }
    bool IsString() const noexcept { return data.index() == 3; }
    bool IsArray() const noexcept { return data.index() == 4; }
    bool IsObject() const noexcept { return data.index() == 5; }

    // The As* accessors require the matching Is*.
    bool AsBool() const { return std::get<bool>(data); }
    double AsNumber() const
    {
        return IsInteger() ? static_cast<double>(std::get<std::int64_t>(data)) : std::get<double>(data);
    }
    std::int64_t AsInteger() const { return std::get<std::int64_t>(data); }
    const std::string& AsString() const { return std::get<std::string>(data); }
    std::string& AsString() { return std::get<std::string>(data); }
    const Array& AsArray() const { return std::get<Array>(data); }
    Array& AsArray() { return std::get<Array>(data); }
    const Object& AsObject() const { return std::get<Object>(data); }
    Object& AsObject() { return std::get<Object>(data); }

    // The value of the last member named exactly key, or nullptr (also when this is no object).
    const Value* Find(std::string_view key) const noexcept
    {
        const Object* object = std::get_if<Object>(&data);
        if (object == nullptr) return nullptr;
        for (auto it = object->rbegin(); it != object->rend(); ++it) {
            if (it->first == key) return &it->second;
        }
        return nullptr;
    }

    friend bool operator==(const Value& a, const Value& b) { return Equal(a, b); }

    // "object", "array", "string", "number", "bool" or "null", for messages about unexpected kinds.
    std::string_view KindName() const noexcept
    {
        if (IsObject()) return "object";
        if (IsArray()) return "array";
        if (IsString()) return "string";
        if (IsNumber()) return "number";
        if (IsBool()) return "bool";
        return "null";
    }

private:
    static constexpr int kRecursiveDestroyDepth = 64;
    static inline thread_local int destroyDepth_ = 0;

    static bool IsNonEmptyContainer(const Value& v) noexcept
    {
        if (const Array* a = std::get_if<Array>(&v.data)) return !a->empty();
        if (const Object* o = std::get_if<Object>(&v.data)) return !o->empty();
        return false;
    }

    static bool HasNestedContainer(const Value& v) noexcept
    {
        if (const Array* a = std::get_if<Array>(&v.data)) {
            for (const Value& element : *a) {
                if (IsNonEmptyContainer(element)) return true;
            }
        } else if (const Object* o = std::get_if<Object>(&v.data)) {
            for (const Member& m : *o) {
                if (IsNonEmptyContainer(m.second)) return true;
            }
        }
        return false;
    }

    // An empty container of v's kind.
    static Value EmptyLike(const Value& v) { return v.IsArray() ? Value(Array{}) : Value(Object{}); }

    // Copies container by container: non-empty children start as empty containers and are filled
    // from a list of pending (source, target) pairs. Each target lives in a vector reserved in full,
    // so it does not move while pending.
    void CopyNested(const Value& other)
    {
        data = EmptyLike(other).data;
        std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
        while (!pending.empty()) {
            const auto [source, target] = pending.back();
            pending.pop_back();
            if (const Array* a = std::get_if<Array>(&source->data)) {
                Array& copy = std::get<Array>(target->data);
                copy.reserve(a->size());
                for (const Value& child : *a) {
                    if (!IsNonEmptyContainer(child)) {
                        copy.push_back(child);
                        continue;
                    }
                    copy.push_back(EmptyLike(child));
                    pending.emplace_back(&child, &copy.back());
                }
            } else {
                const Object& o = std::get<Object>(source->data);
                Object& copy = std::get<Object>(target->data);
                copy.reserve(o.size());
                for (const Member& m : o) {
                    if (!IsNonEmptyContainer(m.second)) {
                        copy.push_back(m);
                        continue;
                    }
                    copy.emplace_back(m.first, EmptyLike(m.second));
                    pending.emplace_back(&m.second, &copy.back().second);
                }
            }
        }
    }

    static bool Equal(const Value& a, const Value& b)
    {
        std::vector<std::pair<const Value*, const Value*>> pending;
        const Value* x = &a;
        const Value* y = &b;
        while (true) {
            if (x->IsNumber() && y->IsNumber()) {
                // The same number, whether or not it was written as an integer.
                if (x->IsInteger() && y->IsInteger() ? x->AsInteger() != y->AsInteger()
                                                     : x->AsNumber() != y->AsNumber() ||
                                                           std::signbit(x->AsNumber()) != std::signbit(y->AsNumber())) {
                    return false;
                }
            } else if (x->data.index() != y->data.index()) {
                return false;
            } else if (const Array* xa = std::get_if<Array>(&x->data)) {
                const Array& ya = std::get<Array>(y->data);
                if (xa->size() != ya.size()) return false;
                for (std::size_t i = 0; i < xa->size(); ++i) pending.emplace_back(&(*xa)[i], &ya[i]);
            } else if (const Object* xo = std::get_if<Object>(&x->data)) {
                const Object& yo = std::get<Object>(y->data);
                if (xo->size() != yo.size()) return false;
                for (std::size_t i = 0; i < xo->size(); ++i) {
                    if ((*xo)[i].first != yo[i].first) return false;
                    pending.emplace_back(&(*xo)[i].second, &yo[i].second);
                }
            } else if (x->data != y->data) {
                return false;
            }
            if (pending.empty()) return true;
            x = pending.back().first;
            y = pending.back().second;
            pending.pop_back();
        }
    }

    // Moves every nested container onto a heap list and frees them one level at a time.
    void ReleaseNested() noexcept
    {
        try {
            std::vector<Value> pending;
            auto detach = [&pending](Value& v) {
                if (Array* a = std::get_if<Array>(&v.data)) {
                    for (Value& child : *a) {
                        if (IsNonEmptyContainer(child)) pending.push_back(std::move(child));
                    }
                } else if (Object* o = std::get_if<Object>(&v.data)) {
                    for (Member& m : *o) {
                        if (IsNonEmptyContainer(m.second)) pending.push_back(std::move(m.second));
                    }
                }
            };
            detach(*this);
            while (!pending.empty()) {
                Value v = std::move(pending.back());
                pending.pop_back();
                detach(v);
            }
        } catch (...) {
            // Out of memory: what is left is freed by the ordinary, recursive destructors.
        }
    }
};

} // namespace platform::json
