/*
 * Turns an exception that escaped a task into text and passes it to the reporter that was set, or
 * to standard error while there is none.
 */
#include "platform/task.hpp"

#include <mutex>
#include <stdexcept>

#include "platform/process.hpp"

namespace platform {
namespace {

std::mutex reporterMutex;
FailureReporter& Reporter()
{
    // Never deleted, so it stays usable while static objects are destroyed at exit.
    static FailureReporter* reporter = new FailureReporter();
    return *reporter;
}

} // namespace

void SetFailureReporter(FailureReporter reporter)
{
    std::lock_guard lock(reporterMutex);
    Reporter() = std::move(reporter);
}

std::string ExceptionText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

void ReportTaskFailure(std::string_view task, std::exception_ptr failure)
{
    std::string what = ExceptionText(failure);
    FailureReporter reporter;
    {
        std::lock_guard lock(reporterMutex);
        // Copied under the lock and called outside it, so a reporter may call SetFailureReporter
        // without deadlock.
        reporter = Reporter();
    }
    if (reporter) {
        reporter(task, what);
    } else {
        WriteAll(stderrFd, std::string(task) + " failed: " + what + "\n");
    }
}

} // namespace platform
