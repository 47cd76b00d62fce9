/*
 * Runs one websocket subscriber in two phases. Asio connects, sends the upgrade request and reads
 * the answer; then the raw descriptor moves to the receive set, whose readiness calls drive the
 * frame reader. Received bytes pass from OnReadable through Feed, which cuts them into frames, to
 * FrameDone, which reads the stamp and updates the order checks and receipt figures. Join reports
 * the outcome of the first phase, and Ended closes the second. Since the read buffer is shared by
 * the thread, whatever must outlive one call is copied into members.
 */
#include "ws_subscriber.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "clock.hpp"

namespace loadgen {

namespace asio = boost::asio;

namespace {

// Opcodes from 0x8 up are control frames, which is why the reader can compare with opClose to tell
// them from data.
constexpr std::uint8_t opContinuation = 0x0, opClose = 0x8, opPing = 0x9;

// The next read on this thread, by whichever subscriber, overwrites the contents, so no pointer
// into the buffer may be kept.
std::vector<std::uint8_t>& ThreadBuffer()
{
    thread_local std::vector<std::uint8_t> buffer(256 * 1024);
    return buffer;
}

} // namespace

// The order check gets its size from window.producers here, so that count must be set before a
// subscriber is constructed. Target, window and stats are held by reference and must outlive it.
WsSubscriber::WsSubscriber(asio::io_context& io, ReceiveSet& receiveSet, const Target& target, const RunWindow& window,
                           ReceiptStats& stats)
    : socket_(io), receiveSet_(receiveSet), target_(target), window_(window), stats_(stats), order_(window.producers)
{
}

WsSubscriber::~WsSubscriber()
{
    // Covers a descriptor that was released from Asio but never opened for reading, as when the
    // receive set refuses it.
    if (fd_ >= 0) ::close(fd_);
}

void WsSubscriber::RecordTotalOrder(bool keepSequence) { total_ = std::make_unique<TotalOrder>(keepSequence); }

// Each pending operation holds a shared_ptr to the subscriber, so it must be owned by one before
// this call. When the socket cannot be opened, joined runs before Start returns.
void WsSubscriber::Start(std::function<void(bool ok)> joined)
{
    joined_ = std::move(joined);
    if (auto ec = OpenFor(target_, socket_)) {
        Join(false);
        return;
    }
    socket_.async_connect(target_.server,
                          [self = shared_from_this()](const boost::system::error_code& ec) { self->OnConnected(ec); });
}

void WsSubscriber::Join(bool ok)
{
    if (!joined_) return;
    joinedOk_ = ok;
    // The callback is emptied before it is called, so it may call Stop without being told a second
    // time. Later calls return early and leave joinedOk_ as it was.
    std::exchange(joined_, nullptr)(ok);
}

void WsSubscriber::OnConnected(const boost::system::error_code& ec)
{
    if (ec) {
        Join(false);
        return;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // A fixed key: the answer's accept value is not checked, only its status line.
    handshake_ = "GET " + target_.subscribePath + " HTTP/1.1\r\nHost: " + target_.HostHeader() +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n";
    // The write refers to the text in handshake_, which must stay unchanged until completion. The
    // same string then collects the answer.
    asio::async_write(socket_, asio::buffer(handshake_),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          if (ec) {
                              self->Join(false);
                              return;
                          }
                          self->handshake_.clear();
                          self->ReadHandshake();
                      });
}

// Waits for readability first and borrows the thread's buffer only for the read itself, so a
// waiting handshake ties up no buffer of its own.
void WsSubscriber::ReadHandshake()
{
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (ec) {
                               self->Join(false);
                               return;
                           }
                           auto& buffer = ThreadBuffer();
                           self->socket_.non_blocking(true);
                           boost::system::error_code readError;
                           std::size_t n = self->socket_.read_some(asio::buffer(buffer.data(), 4096), readError);
                           // Readiness is only a hint; the non-blocking read may find nothing, and
                           // then the wait starts over.
                           if (readError == asio::error::would_block) {
                               self->ReadHandshake();
                               return;
                           }
                           if (readError || n == 0) {
                               self->Join(false);
                               return;
                           }
                           self->handshake_.append(reinterpret_cast<const char*>(buffer.data()), n);
                           std::size_t end = self->handshake_.find("\r\n\r\n");
                           if (end == std::string::npos) {
                               // An answer may arrive in pieces, but one that passes 8192 bytes
                               // without its blank line is given up.
                               if (self->handshake_.size() > 8192) {
                                   self->Join(false);
                               } else {
                                   self->ReadHandshake();
                               }
                               return;
                           }
                           if (!self->handshake_.starts_with("HTTP/1.1 101")) {
                               self->Join(false);
                               return;
                           }
                           // A message may follow the answer in the same read (the latest payload for a joining
                           // subscriber).
                           std::string early = self->handshake_.substr(end + 4);
                           // Assigning a new string gives up the old one's storage, whereas clear
                           // would normally keep it for the life of the connection.
                           self->handshake_ = std::string();
                           boost::system::error_code released;
                           // From here on Asio no longer owns the descriptor. It is stored before
                           // Add is tried, so that it is closed in either case.
                           self->fd_ = self->socket_.release(released);
                           if (released || !self->receiveSet_.Add(self->fd_, self.get())) {
                               self->Join(false);
                               return;
                           }
                           // The order matters: open_ is set first so that a callback calling Stop
                           // closes the connection properly, and Feed then does nothing. Early
                           // bytes are fed last, so the join is reported before any message
                           // counts.
                           self->open_ = true;
                           self->Join(true);
                           self->Feed(reinterpret_cast<const std::uint8_t*>(early.data()), early.size(), NowNs());
                       });
}

void WsSubscriber::OnReadable()
{
    if (!open_) return;
    // Level-triggered: one read per readiness; whatever is left is reported again.
    auto& buffer = ThreadBuffer();
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        Ended();
        return;
    }
    Feed(buffer.data(), static_cast<std::size_t>(n), NowNs());
}

// Takes bytes cut at any point and keeps its place in members between calls. A 102-byte frame
// arriving as 1, 50 and 51 bytes yields one message, stamped with the time of the last read. The
// loop checks open_ because a close frame ends the connection midway.
void WsSubscriber::Feed(const std::uint8_t* data, std::size_t size, std::int64_t now)
{
    while (size > 0 && open_) {
        if (state_ == FrameState::Header) {
            std::size_t take = std::min(size, headerNeed_ - headerHave_);
            std::copy_n(data, take, header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
            headerHave_ += take;
            data += take;
            size -= take;
            // The second byte tells how long the header is: 2 bytes, plus 2 or 8 for an extended
            // length, plus 4 for a mask. The most is 14, the size of header_.
            if (headerHave_ == 2) {
                std::uint8_t length = header_[1] & 0x7f;
                headerNeed_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
            }
            if (headerHave_ == headerNeed_) FrameHeaderDone();
            // A frame without payload has to finish here, since there may be no further byte to
            // bring the loop round.
            if (state_ == FrameState::Payload && remaining_ == 0) FrameDone(now);
            continue;
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
        // Control frames may come between the fragments of a message, so their bytes go to a
        // separate string and leave the prefix alone.
        if (opcode_ >= opClose) {
            control_.append(reinterpret_cast<const char*>(data), take);
        } else if (prefixSize_ < prefix_.size()) {
            std::size_t keep = std::min(take, prefix_.size() - prefixSize_);
            std::copy_n(data, keep, prefix_.begin() + static_cast<std::ptrdiff_t>(prefixSize_));
            prefixSize_ += keep;
        }
        data += take;
        size -= take;
        remaining_ -= take;
        if (remaining_ == 0) FrameDone(now);
    }
}

void WsSubscriber::FrameHeaderDone()
{
    fin_ = (header_[0] & 0x80) != 0;
    opcode_ = header_[0] & 0x0f;
    std::uint8_t length = header_[1] & 0x7f;
    remaining_ = length;
    // Extended lengths are big-endian: the bytes 0x01 0x2c give 300.
    if (length == 126) remaining_ = (std::uint64_t{header_[2]} << 8) | header_[3];
    if (length == 127) {
        remaining_ = 0;
        for (int i = 2; i < 10; ++i) remaining_ = (remaining_ << 8) | header_[static_cast<std::size_t>(i)];
    }
    if (opcode_ >= opClose) {
        // A new data frame restarts the prefix, while a continuation keeps it, so a stamp split
        // over fragments is still put together.
        control_.clear();
    } else if (opcode_ != opContinuation) {
        prefixSize_ = 0;
    }
    state_ = FrameState::Payload;
}

void WsSubscriber::FrameDone(std::int64_t now)
{
    // The header state is reset before any of the returns below, so the next byte starts a new
    // frame whatever this one was.
    state_ = FrameState::Header;
    headerHave_ = 0;
    headerNeed_ = 2;
    if (opcode_ == opClose) {
        Ended();
        return;
    }
    if (opcode_ == opPing) {
        SendPong();
        return;
    }
    // Pongs are ignored, and a fragment that is not the last waits for the rest of its message.
    if (opcode_ > opClose || !fin_) return;
    auto stamp = ReadStamp(std::string_view(prefix_.data(), prefixSize_));
    // Statuses of another run would make the hashes differ between subscribers, so they are kept
    // out. This stands before the midway return because such subscribers record only the total
    // order.
    if (stamp && total_ && stamp->run == window_.run && stamp->producer < window_.producers) total_->Received(*stamp);
    if (midway_) return;
    if (stamp) {
        order_.Received(*stamp, now, window_, stats_);
    } else {
        ++stats_.malformed;
    }
}

void WsSubscriber::SendPong()
{
    // Client frames are masked; a zero mask leaves the payload as it is.
    if (control_.size() > 125) return;
    // The answer echoes the ping's payload. For 5 bytes the second byte is 0x85: the mask bit and
    // the length.
    std::string frame{static_cast<char>(0x8A), static_cast<char>(0x80 | control_.size()), 0, 0, 0, 0};
    frame += control_;
    // The result is not used; a broken connection shows up at a later read.
    [[maybe_unused]] ssize_t written = ::write(fd_, frame.data(), frame.size());
}

// Works once per connection, since open_ is cleared first. An end after Stop is not counted as a
// disconnect, and one of a midway subscriber is noted but left out of the figures.
void WsSubscriber::Ended()
{
    if (!open_) return;
    open_ = false;
    if (!stopped_) {
        disconnected_ = true;
        if (!midway_) ++stats_.disconnects;
    }
    // The descriptor leaves the receive set before it is closed, because the system may give the
    // same number to the next socket opened.
    receiveSet_.Remove(fd_);
    ::close(fd_);
    fd_ = -1;
}

// The connection is closed right after the frame is written, without waiting for the server's own
// close frame.
void WsSubscriber::Leave()
{
    if (open_) {
        // Close 1001 (going away), masked with a zero mask.
        const unsigned char frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe9};
        [[maybe_unused]] ssize_t written = ::write(fd_, frame, sizeof frame);
    }
    Stop();
}

void WsSubscriber::Stop()
{
    // Set before Ended runs, which would otherwise record a disconnect. A join still pending is
    // reported as failed.
    stopped_ = true;
    Join(false);
    if (open_) {
        Ended();
        return;
    }
    boost::system::error_code ignored;
    // During the handshake Asio still owns the socket. Closing it cancels the pending operation,
    // and that handler's Join finds no callback left.
    socket_.close(ignored);
}

} // namespace loadgen
