#pragma once

#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel {

// Raw request bodies, first in first out; a full queue makes producers wait.
using StatusQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
inline constexpr std::size_t statusQueueCapacity = 10;

// Carries no values; closed once, at shutdown.
using StopChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

} // namespace quorvel
