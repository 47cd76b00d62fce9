#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/net/stream_writer.hpp"

namespace platform::websocket {

// A message as it goes on the wire: framed once, then written unchanged to every connection.
using SharedFrame = platform::net::SharedBytes;

// One text message holding the text.
SharedFrame MakeSharedTextFrame(std::string_view text);

} // namespace platform::websocket
