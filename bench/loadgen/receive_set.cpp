/*
 * Runs a loop of one Asio wait on an epoll descriptor, followed by a callback to each reader
 * reported ready. Add starts the loop if it is idle, and Wait renews itself after each batch.
 */
#include "receive_set.hpp"

namespace loadgen {

ReceiveSet::ReceiveSet(boost::asio::io_context& io) : epoll_(io, ::epoll_create1(EPOLL_CLOEXEC)), events_(1024) {}

// The set keeps the bare reader pointer, so the reader must outlive its registration.
bool ReceiveSet::Add(int fd, ReadyReader* reader)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = reader;
    if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
    if (!waiting_) Wait();
    return true;
}

void ReceiveSet::Remove(int fd) { ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd, nullptr); }

void ReceiveSet::Wait()
{
    waiting_ = true;
    // Asio re-arms the set's descriptor for each wait, so sockets still ready are seen again.
    epoll_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        // Cleared before the error check, so that a later Add can restart a stopped loop.
        waiting_ = false;
        if (ec) return;
        // Timeout 0 keeps the io_context thread from blocking; sockets beyond the 1024 event slots
        // wait for the next batch.
        int ready = ::epoll_wait(epoll_.native_handle(), events_.data(), static_cast<int>(events_.size()), 0);
        for (int i = 0; i < ready; ++i)
            static_cast<ReadyReader*>(events_[static_cast<std::size_t>(i)].data.ptr)->OnReadable();
        Wait();
    });
}

} // namespace loadgen
