#pragma once

#include <memory>
#include <string_view>
#include <utility>

namespace platform::http {

// A key for request context values. Keys are told apart by identity, so two components can never
// read each other's values by accident, even under the same name.
template <class T>
struct ContextKey {
    std::string_view name;
};

// Immutable request context: adding a value makes a new context that shares the older ones.
class Context {
public:
    Context() = default;

    template <class T>
    Context WithValue(const ContextKey<T>& key, T value) const
    {
        return Context(std::make_shared<const ValueNode<T>>(&key, head_, std::move(value)));
    }

    // The newest value stored under key, or nullptr.
    template <class T>
    const T* Value(const ContextKey<T>& key) const
    {
        for (const Node* node = head_.get(); node != nullptr; node = node->parent.get()) {
            if (node->key == &key) return &static_cast<const ValueNode<T>*>(node)->value;
        }
        return nullptr;
    }

private:
    struct Node {
        Node(const void* k, std::shared_ptr<const Node> p) : key(k), parent(std::move(p)) {}
        virtual ~Node() = default;
        const void* key;
        std::shared_ptr<const Node> parent;
    };
    template <class T>
    struct ValueNode final : Node {
        ValueNode(const void* k, std::shared_ptr<const Node> p, T v) : Node(k, std::move(p)), value(std::move(v)) {}
        T value;
    };

    explicit Context(std::shared_ptr<const Node> head) : head_(std::move(head)) {}

    std::shared_ptr<const Node> head_;
};

} // namespace platform::http
