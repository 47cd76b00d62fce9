#pragma once

#include <vector>

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace loadgen {

class ReadyReader {
public:
    virtual ~ReadyReader() = default;
    virtual void OnReadable() = 0;
};

// Sockets that only receive, watched by a level-triggered epoll set of their own that sits in the
// io_context as one descriptor. One read per ready socket and one wait per batch: Asio's own wait
// would re-arm each socket with a system call per message, which costs the generator as much CPU
// as the server under test spends.
class ReceiveSet {
public:
    explicit ReceiveSet(boost::asio::io_context& io);

    bool Add(int fd, ReadyReader* reader);
    void Remove(int fd);

private:
    void Wait();

    boost::asio::posix::stream_descriptor epoll_;
    std::vector<epoll_event> events_;
    bool waiting_ = false;
};

} // namespace loadgen
