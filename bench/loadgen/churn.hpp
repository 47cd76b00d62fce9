#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "clock.hpp"
#include "receive_set.hpp"
#include "run_stats.hpp"
#include "target.hpp"
#include "ws_subscriber.hpp"

namespace loadgen {

// What the subscribers that come and go on one io thread went through.
struct ChurnFigures {
    std::uint64_t joins = 0;
    std::uint64_t refused = 0; // handshakes that failed
    std::uint64_t dropped = 0; // visits that the server ended
    std::vector<OrderVisit> visits;
};

// One place for a subscriber that is taken again and again while statuses flow: each visit joins
// midway, stays a random while (up to twice meanStay seconds) and leaves, every other time with a close
// frame, otherwise by closing the socket. What each visit received is kept as its order summary. Runs
// on its io thread only; the io_context must stop before the slot goes.
class ChurnSlot {
public:
    ChurnSlot(boost::asio::io_context& io, ReceiveSet& receiveSet, const Target& target, const RunWindow& window,
              ReceiptStats& stats, ChurnFigures& figures, double meanStay, std::uint64_t seed)
        : io_(io), receiveSet_(receiveSet), target_(target), window_(window), stats_(stats), figures_(figures),
          timer_(io), random_(seed), stay_(0.1, std::max(0.2, 2 * meanStay - 0.1))
    {
    }

    // Starts visiting; no visit starts at or after untilNs.
    void Start(std::int64_t untilNs)
    {
        untilNs_ = untilNs;
        Visit();
    }

    // Ends the visit under way and starts no more.
    void Stop()
    {
        stopping_ = true;
        timer_.cancel();
        if (current_) EndVisit(false);
    }

private:
    void Visit()
    {
        if (stopping_ || NowNs() >= untilNs_) return;
        current_ = std::make_shared<WsSubscriber>(io_, receiveSet_, target_, window_, stats_);
        current_->JoinMidway();
        current_->RecordTotalOrder(false);
        ++figures_.joins;
        current_->Start([this, visitor = current_](bool ok) {
            if (stopping_ || visitor != current_) return;
            if (!ok) {
                ++figures_.refused;
                current_.reset();
                After(std::chrono::milliseconds(100));
                return;
            }
            timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(stay_(random_))));
            timer_.async_wait([this](const boost::system::error_code& ec) {
                if (ec || stopping_) return;
                EndVisit(true);
                After(std::chrono::milliseconds(20));
            });
        });
    }

    void EndVisit(bool mayClose)
    {
        if (current_->Joined()) {
            if (current_->Disconnected()) ++figures_.dropped;
            const TotalOrder* order = current_->Total();
            figures_.visits.push_back({order->First().value_or(0), order->Count(), order->Hash()});
        }
        if (mayClose && closeNext_) {
            current_->Leave();
        } else {
            current_->Stop();
        }
        closeNext_ = !closeNext_;
        current_.reset();
    }

    void After(std::chrono::steady_clock::duration pause)
    {
        timer_.expires_after(pause);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) Visit();
        });
    }

    boost::asio::io_context& io_;
    ReceiveSet& receiveSet_;
    const Target& target_;
    const RunWindow& window_;
    ReceiptStats& stats_; // untouched: a midway subscriber counts nothing there
    ChurnFigures& figures_;
    boost::asio::steady_timer timer_;
    std::mt19937_64 random_;
    std::uniform_real_distribution<double> stay_;
    std::shared_ptr<WsSubscriber> current_;
    std::int64_t untilNs_ = 0;
    bool stopping_ = false;
    bool closeNext_ = true;
};

} // namespace loadgen
