#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// An error is a value: a short lower-case text, optionally wrapping the error it was made from, so
// that a caller can recognise a named error (`Is`) whatever detail was added around it.
class Error {
public:
    // No error.
    Error() = default;

    // A new error with its own identity; use it for named errors that callers test with `Is`.
    static Error New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), nullptr})); }

    // "prefix" + cause's text, wrapping cause: Wrap("failed to setup health routes: ", err).
    static Error Wrap(std::string prefix, const Error& cause)
    {
        prefix += cause.Text();
        return Error(std::make_shared<const Node>(Node{std::move(prefix), cause.node_}));
    }

    // "cause's text" + ": " + detail, wrapping cause: the form of a named error with its detail.
    static Error WithDetail(const Error& cause, std::string_view detail)
    {
        std::string text = cause.Text();
        text += ": ";
        text += detail;
        return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
    }

    explicit operator bool() const { return node_ != nullptr; }

    const std::string& Text() const
    {
        static const std::string none;
        return node_ ? node_->text : none;
    }

    // True when this error is target or wraps it.
    bool Is(const Error& target) const
    {
        for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
            if (n == target.node_.get()) return true;
        }
        return false;
    }

private:
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

// A value or the error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const
    {
        static const Error none;
        return ok() ? none : std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};

} // namespace platform
