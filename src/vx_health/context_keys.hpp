#pragma once

#include <string>

#include "platform/http/context.hpp"

namespace vx_health {

class ReadinessConditions;

// The health router's own context keys: no other component can read or shadow them.
template <class T>
using contextKey = platform::http::ContextKey<T>;

extern const contextKey<std::string> routeNameKey;
extern const contextKey<const ReadinessConditions*> readinessConditionsKey;

} // namespace vx_health
