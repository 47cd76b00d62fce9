#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "run_stats.hpp"

namespace loadgen {

// One classic subscriber: an HTTP server on a loopback port that the relay POSTs each status to.
// Pushes are independent requests, so they may overtake each other; every status must still arrive
// exactly once.
class ClassicReceiver {
public:
    ClassicReceiver(boost::asio::io_context& io, const RunWindow& window, ReceiptStats& stats);

    std::uint16_t Port() const { return port_; }
    bool Listening() const { return port_ != 0; }
    boost::asio::awaitable<void> Serve(); // accepts until the io_context stops
    void Stop();

    std::uint64_t Missing(const std::vector<std::uint64_t>& accepted) const;
    std::uint64_t Duplicates() const { return duplicates_; }

private:
    boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket);
    void Received(std::string_view body, std::int64_t now);

    boost::asio::ip::tcp::acceptor acceptor_;
    const RunWindow& window_;
    ReceiptStats& stats_;
    std::uint16_t port_ = 0;
    std::vector<std::vector<bool>> seen_; // per producer, per sequence number
    std::vector<std::uint64_t> highest_;  // per producer: one past the highest sequence number seen
    std::uint64_t duplicates_ = 0;
};

} // namespace loadgen
