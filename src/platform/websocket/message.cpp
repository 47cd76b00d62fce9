/*
 * Builds a text frame in a shared constant string, which lives until its last holder releases it.
 */
#include "platform/websocket/message.hpp"

#include "platform/websocket/detail/frame.hpp"

namespace platform::websocket {

SharedFrame MakeSharedTextFrame(std::string_view text)
{
    return std::make_shared<const std::string>(detail::MakeFrame(detail::Opcode::Text, text));
}

} // namespace platform::websocket
