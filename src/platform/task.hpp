#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace platform {

// Where a task's escaped exception is reported (the entry points it at the logger).
using FailureReporter = std::function<void(std::string_view task, std::string_view what)>;
void SetFailureReporter(FailureReporter reporter);
void ReportTaskFailure(std::string_view task, std::exception_ptr failure);
// The message of an exception ("unknown exception" when it carries none).
std::string ExceptionText(std::exception_ptr failure);

// Starts a coroutine that nobody awaits. It begins only after the caller has moved on (never inside
// the call), so a caller may spawn while holding a lock that the task takes. Tasks handle their
// errors as values; should an exception still escape one (out of memory), it is reported and the
// task alone ends.
template <class Executor, class Awaitable>
void Spawn(const Executor& executor, Awaitable&& task, std::string_view name)
{
    boost::asio::post(executor, [executor, task = std::forward<Awaitable>(task), name = std::string(name)]() mutable {
        boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr failure) {
            if (failure) ReportTaskFailure(name, failure);
        });
    });
}

} // namespace platform
