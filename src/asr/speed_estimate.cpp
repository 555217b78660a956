#include "asr/speed_estimate.hpp"

#include <cstdio>

namespace loquanta::asr {

std::map<std::string, double> estimate_speeds(const SpeedEstimateRequest&) {
    return {};
}

std::string format_speed_estimate(double seconds_per_5s) {
    char text[64];
    std::snprintf(text, sizeof text, "\xE2\x89\x88 %.1f s per 5 s of speech on this PC", seconds_per_5s);
    return text;
}

}  // namespace loquanta::asr
