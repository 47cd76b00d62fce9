/*
 * Defines the error that reports a body over its limit.
 */
#include "platform/http/request.hpp"

namespace platform::http {

const Error ErrBodyTooLarge = Error::New("request body too large");

} // namespace platform::http
