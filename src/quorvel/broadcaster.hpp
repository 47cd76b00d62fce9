#pragma once

#include <boost/asio/awaitable.hpp>

#include "quorvel/status_payload.hpp"

namespace quorvel {

// Receives every status payload, in queue order, from the dispatch loop only; never twice at once.
// The dispatch loop takes the next status only when Broadcast has returned.
class Broadcaster {
public:
    virtual ~Broadcaster() = default;
    virtual boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) = 0;
    // The dispatch loop has no further status waiting and is about to wait for one: whatever was held
    // back in the expectation of the next status goes out now.
    virtual boost::asio::awaitable<void> NoneWaiting() { co_return; }
};

// Hands each status to one kind of subscribers (anything with Send(payload) -> awaitable), keeping the
// dispatch loop apart from how each kind keeps and reaches its subscribers.
template <class Subscribers>
class SubscribersBroadcaster : public Broadcaster {
public:
    explicit SubscribersBroadcaster(Subscribers& subscribers) : subscribers_(subscribers) {}
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override
    {
        co_await subscribers_.Send(std::move(payload));
    }
    boost::asio::awaitable<void> NoneWaiting() override
    {
        if constexpr (requires(Subscribers & s) { s.PushHeld(); }) co_await subscribers_.PushHeld();
    }

private:
    Subscribers& subscribers_;
};

} // namespace quorvel
