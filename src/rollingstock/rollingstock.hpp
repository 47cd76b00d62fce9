#pragma once

#include <string>
#include <string_view>

namespace rollingstock {

// The identity of the rolling stock unit, from the environment, read afresh at every call.

// MIVO_RSU_NR exactly as set; ends the process with status 1 when it is not set.
std::string GetRollingStockNumber();
// MIVO_RSU_QVR_TYPE upper-cased; ends the process with status 1 when it is not set.
std::string GetRollingStockTrainType();
// MIVO_RSU_QVR_SUBTYPE upper-cased, or empty when it is not set.
std::string GetRollingStockTrainSubType();

// Each character to its Unicode simple upper-case form; bytes that are not valid UTF-8 become U+FFFD.
std::string ToUpper(std::string_view text);

} // namespace rollingstock
