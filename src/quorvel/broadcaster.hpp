#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "quorvel/status_payload.hpp"

namespace quorvel {

// Receives every status payload, in queue order, from the dispatch loop only; never twice at once.
// The dispatch loop takes the next status only when Broadcast has returned.
class Broadcaster {
public:
    virtual ~Broadcaster() = default;
    virtual boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) = 0;
    // The statuses broadcast between OpenBatch and CloseBatch were waiting in the queue together: a
    // broadcaster may hold them until the batch closes and deliver them together (several statuses in
    // one segment cost about what one does). The dispatch loop closes every batch it opens, soon.
    virtual void OpenBatch() {}
    virtual void CloseBatch() {}
};

// Hands each status to one kind of subscribers (anything with Send(payload), which either returns an
// awaitable or hands over without waiting), keeping the dispatch loop apart from how each kind keeps
// and reaches its subscribers.
template <class Subscribers>
class SubscribersBroadcaster : public Broadcaster {
public:
    explicit SubscribersBroadcaster(Subscribers& subscribers) : subscribers_(subscribers) {}
    boost::asio::awaitable<void> Broadcast(SharedStatusPayload payload) override
    {
        if constexpr (std::is_void_v<decltype(subscribers_.Send(std::move(payload)))>) {
            subscribers_.Send(std::move(payload));
            co_return;
        } else {
            co_await subscribers_.Send(std::move(payload));
        }
    }
    void OpenBatch() override
    {
        if constexpr (requires(Subscribers & s) { s.OpenBatch(); }) subscribers_.OpenBatch();
    }
    void CloseBatch() override
    {
        if constexpr (requires(Subscribers & s) { s.CloseBatch(); }) subscribers_.CloseBatch();
    }

private:
    Subscribers& subscribers_;
};

} // namespace quorvel
