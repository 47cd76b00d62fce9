#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/task.hpp"

namespace platform {

// The coroutines one owner starts, tracked so that stopping the owner is explicit: Cancel asks every
// one of them to end (each operation it awaits completes with operation_aborted), WaitUntil waits for
// them to be gone. Each task runs on its executor, whose io_context one thread runs, and its
// cancellation is delivered there too, so cancelling never races with the task's own handlers. A
// task starts only after the caller has moved on (as with Spawn), and an exception that escapes one is
// reported, not rethrown.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Tasks hold on to the group: it must outlive them (WaitUntil first).
    ~TaskGroup() = default;

    template <class Awaitable>
    void Spawn(const boost::asio::any_io_executor& executor, Awaitable&& task, std::string_view name)
    {
        auto member = std::make_shared<Member>(executor);
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            member->place = members_.insert(members_.end(), member);
        }
        boost::asio::post(executor, [this, executor, member, task = std::forward<Awaitable>(task),
                                     name = std::string(name)]() mutable {
            boost::asio::co_spawn(executor, std::move(task),
                                  boost::asio::bind_cancellation_slot(member->signal.slot(),
                                                                      [this, member, name](std::exception_ptr failure) {
                                                                          if (failure) ReportTaskFailure(name, failure);
                                                                          Forget(member);
                                                                      }));
        });
    }

    // Asks every task to end; tasks spawned from now on are not started.
    void Cancel()
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        for (const auto& member : members_) {
            boost::asio::post(member->executor,
                              [member] { member->signal.emit(boost::asio::cancellation_type::terminal); });
        }
    }

    // Blocks until every task has ended or the deadline has passed; true when none is left. Call it
    // from a thread that does not run the tasks' executor.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        return ended_.wait_until(lock, deadline, [this] { return members_.empty(); });
    }

    std::size_t Size() const
    {
        std::lock_guard lock(mutex_);
        return members_.size();
    }

private:
    struct Member {
        explicit Member(boost::asio::any_io_executor executor) : executor(std::move(executor)) {}
        boost::asio::any_io_executor executor;
        boost::asio::cancellation_signal signal;
        std::list<std::shared_ptr<Member>>::iterator place; // in members_
    };

    void Forget(const std::shared_ptr<Member>& member)
    {
        std::lock_guard lock(mutex_);
        members_.erase(member->place);
        if (members_.empty()) ended_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<std::shared_ptr<Member>> members_;
    bool cancelled_ = false;
};

} // namespace platform
