#pragma once
// The compact local-time stamp that names recordings and history records.

#include <cstdint>
#include <string>

namespace loquanta::util {

// Milliseconds since the epoch as local time "YYYYMMDD-HHMMSS-mmm".
std::string local_stamp(std::int64_t epoch_ms);

}  // namespace loquanta::util
