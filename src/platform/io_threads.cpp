#include "platform/io_threads.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>

namespace platform {

std::size_t UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

IoThreads::IoThreads(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto thread = std::make_unique<Thread>();
        // The descriptors a context needs for its sockets and timers are opened now, with the other
        // descriptors of the start, not when its first connection comes.
        boost::asio::steady_timer opensTheReactor(thread->io);
        thread->thread = std::thread([io = &thread->io] { io->run(); });
        threads_.push_back(std::move(thread));
    }
}

IoThreads::~IoThreads() { Stop(); }

void IoThreads::Stop()
{
    for (auto& thread : threads_) thread->io.stop();
    for (auto& thread : threads_) {
        if (thread->thread.joinable()) thread->thread.join();
    }
}

std::vector<boost::asio::any_io_executor> IoThreads::Executors() const
{
    std::vector<boost::asio::any_io_executor> executors;
    for (const auto& thread : threads_) executors.push_back(thread->io.get_executor());
    return executors;
}

} // namespace platform
