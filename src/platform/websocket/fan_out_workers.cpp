/*
 * Runs one thread per io_context, so a share posted to an executor stays on that worker's thread.
 */
#include "platform/websocket/fan_out_workers.hpp"

namespace platform::websocket {

FanOutWorkers::FanOutWorkers(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->thread = std::thread([io = &worker->io] { io->run(); });
        workers_.push_back(std::move(worker));
    }
}

FanOutWorkers::~FanOutWorkers()
{
    // Without stop the work guard would keep run going and join would wait forever. Stopping all
    // of them first lets the threads wind down together.
    for (auto& worker : workers_) worker->io.stop();
    for (auto& worker : workers_) worker->thread.join();
}

// The index must be below Size(); it is not checked.
boost::asio::any_io_executor FanOutWorkers::Executor(std::size_t index) const
{
    return workers_[index]->io.get_executor();
}

} // namespace platform::websocket
