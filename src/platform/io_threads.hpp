#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

// The cores this process may run on: its CPU set (sched_getaffinity), which a container or a service
// manager may make smaller than the machine; at least 1.
std::size_t UsableCores();

// Threads that each run an io_context of their own, one thread per context: whatever is given to one
// of them (a connection, a handler) runs on that thread only and needs no lock.
class IoThreads {
public:
    explicit IoThreads(std::size_t count);
    ~IoThreads(); // Stop
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // Ends the threads once what runs now has returned; what is still queued is dropped unrun when
    // the contexts go. Call from any other thread; more than once does nothing more.
    void Stop();

    std::vector<boost::asio::any_io_executor> Executors() const;

private:
    struct Thread {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Thread>> threads_;
};

} // namespace platform
