#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::websocket {

// Threads that take a share of a large fan-out's writes, so that every core makes system calls for
// it while everything else runs on one io thread. One io thread keeps a request, its status and its
// delivery on one core: no lock is contended and no thread wakes another, which on a virtual machine
// costs more than the work itself. Each worker runs an io_context of its own and only ever runs the
// shares handed to it.
class FanOutWorkers {
public:
    explicit FanOutWorkers(std::size_t count);
    ~FanOutWorkers(); // drops shares not yet started and joins the threads
    FanOutWorkers(const FanOutWorkers&) = delete;
    FanOutWorkers& operator=(const FanOutWorkers&) = delete;

    std::size_t Size() const { return workers_.size(); }
    boost::asio::any_io_executor Executor(std::size_t index) const;

private:
    struct Worker {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace platform::websocket
