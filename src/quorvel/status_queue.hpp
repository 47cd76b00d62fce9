#pragma once

#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "quorvel/status_document.hpp"

namespace quorvel {

// A status document as taken in, already decoded by the intake: what it holds under "MivoStatus", and
// the Via value that pushes of its payload carry.
struct QueuedStatus {
    QueuedStatus(DecodedStatus document = {}, std::string pushVia = {})
        : document(std::move(document)), pushVia(std::move(pushVia))
    {
    }
    DecodedStatus document;
    std::string pushVia;
};

// Status documents, first in first out; a full queue makes producers wait.
using StatusQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, QueuedStatus)>;
inline constexpr std::size_t statusQueueCapacity = 10;

// Carries no values; closed once, at shutdown.
using StopChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

} // namespace quorvel
