#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace platform {

// Whether threads that run io_contexts still run what is given to them: a watcher on a thread of its
// own posts a tiny probe to each executor and, a while later, asks whether each has run it. A thread
// stuck in one handler (or so far behind that the probe waits for the whole while) does not answer.
class IoHeartbeats {
public:
    explicit IoHeartbeats(std::vector<boost::asio::any_io_executor> executors);

    // The first executor (in the order given) that has not run the probe of the previous call, or none;
    // then posts a new probe to each. The first call finds every one answered. Call from one thread at a
    // time, never from one that runs these executors (its own probe could not have run). The probes own
    // what they touch: the executors may outlive this object, and their contexts may drop them unrun.
    std::optional<std::size_t> SilentThenProbe();

private:
    struct Beat {
        boost::asio::any_io_executor executor;
        std::shared_ptr<std::atomic<std::uint64_t>> answered; // the round of the latest probe run
    };
    std::vector<Beat> beats_;
    std::uint64_t round_ = 0;
};

} // namespace platform
