#pragma once
// How long ago a transcript was made, as the history shows it: "just now",
// "5m ago", "3h ago", "2d ago", else the local date ("Mar 07").

#include "util/json.hpp"

#include <string>

namespace loquanta::ui {

// `ts` and `now` in seconds since the epoch; "" when `ts` is not a number.
std::string relative_time(const util::Json& ts, double now);

// Seconds since the epoch, now.
double epoch_now();

}  // namespace loquanta::ui
