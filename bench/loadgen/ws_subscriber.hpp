#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "receive_set.hpp"
#include "run_stats.hpp"
#include "target.hpp"

namespace loadgen {

// One websocket subscriber: opens the connection and does the handshake through Asio, then hands
// the socket to the thread's receive set and reads frames into a buffer shared by the thread, so
// ten thousand idle subscribers cost little memory here. Checks every message it receives.
class WsSubscriber : public ReadyReader, public std::enable_shared_from_this<WsSubscriber> {
public:
    WsSubscriber(boost::asio::io_context& io, ReceiveSet& receiveSet, const Target& target, const RunWindow& window,
                 ReceiptStats& stats);
    ~WsSubscriber() override;

    // Records the order of this run's statuses as they arrive (keepSequence: every one of them); call
    // before Start.
    void RecordTotalOrder(bool keepSequence);
    // Joins while statuses are under way: the earlier ones are not expected, so only the total order is
    // recorded, and nothing counts in the receipt figures. Call before Start.
    void JoinMidway() { midway_ = true; }

    // Connects and completes the handshake; joined(ok) follows exactly once, on the io thread.
    void Start(std::function<void(bool ok)> joined);
    // Ends the connection without counting it as lost; call on the io thread.
    void Stop();
    // Sends a close frame first, as a page that goes away does, then stops.
    void Leave();

    bool Joined() const { return joinedOk_; }
    // The server ended the connection before Stop.
    bool Disconnected() const { return disconnected_; }
    const OrderCheck& Order() const { return order_; }
    const TotalOrder* Total() const { return total_.get(); }

private:
    enum class FrameState { Header, Payload };

    void OnConnected(const boost::system::error_code& ec);
    void ReadHandshake();
    void OnReadable() override;
    void Feed(const std::uint8_t* data, std::size_t size, std::int64_t now);
    void FrameHeaderDone();
    void FrameDone(std::int64_t now);
    void SendPong();
    void Ended();
    void Join(bool ok);

    boost::asio::ip::tcp::socket socket_; // until the handshake is done
    int fd_ = -1;                         // afterwards
    ReceiveSet& receiveSet_;
    const Target& target_;
    const RunWindow& window_;
    ReceiptStats& stats_;
    OrderCheck order_;
    std::function<void(bool)> joined_;
    std::string handshake_;
    bool joinedOk_ = false;
    bool open_ = false;
    bool stopped_ = false;
    bool midway_ = false;
    bool disconnected_ = false;
    std::unique_ptr<TotalOrder> total_;

    // Frame reader.
    FrameState state_ = FrameState::Header;
    std::array<std::uint8_t, 14> header_{};
    std::size_t headerHave_ = 0;
    std::size_t headerNeed_ = 2;
    std::uint64_t remaining_ = 0;
    std::uint8_t opcode_ = 0;
    bool fin_ = false;
    // The first bytes of the message being received; the rest is skipped.
    std::array<char, stampPrefixSize> prefix_{};
    std::size_t prefixSize_ = 0;
    std::string control_;
};

} // namespace loadgen
