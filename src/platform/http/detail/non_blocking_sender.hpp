#pragma once

#include <array>
#include <cerrno>
#include <cstddef>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace platform::http::detail {

// A synchronous write stream over a socket that never waits: what the kernel cannot take now ends the
// write with would_block, for an asynchronous write to finish. An answer that fits the socket's buffer
// (almost every one) then goes out in one call, without a round through the io loop.
class NonBlockingSender {
public:
    explicit NonBlockingSender(int descriptor) : descriptor_(descriptor) {}

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec)
    {
        std::array<iovec, 16> parts{};
        std::size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
             it != end && count < parts.size(); ++it) {
            boost::asio::const_buffer part(*it);
            if (part.size() == 0) continue;
            parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
        }
        ec = {};
        if (count == 0) return 0;
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        for (;;) {
            ssize_t sent = ::sendmsg(descriptor_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) return static_cast<std::size_t>(sent);
            if (errno == EINTR) continue;
            ec = errno == EAGAIN || errno == EWOULDBLOCK
                     ? make_error_code(boost::asio::error::would_block)
                     : boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }

    // For the stream concept only; the server uses the form above.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers)
    {
        boost::system::error_code ec;
        std::size_t sent = write_some(buffers, ec);
        if (ec) boost::throw_exception(boost::system::system_error(ec));
        return sent;
    }

private:
    int descriptor_;
};

} // namespace platform::http::detail
