#include "ui/history/relative_time.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace loquanta::ui {

std::string relative_time(const util::Json& ts, double now) {
    if (!ts.is_number() || ts.is_boolean()) return "";
    const double stamp = ts.get<double>();
    if (!std::isfinite(stamp)) return "";
    const double delta = std::max(0.0, now - stamp);
    auto count = [delta](double unit, const char* suffix) {
        return std::to_string(static_cast<long long>(std::floor(delta / unit))) + suffix;
    };
    if (delta < 45) return "just now";
    // From 45 s on the time reads "1m ago": "0m ago" beside "just now" reads as a fault.
    if (delta < 120) return "1m ago";
    if (delta < 3600) return count(60, "m ago");
    if (delta < 86400) return count(3600, "h ago");
    if (delta < 604800) return count(86400, "d ago");
    // English month names whatever the locale, as everywhere else in the window.
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (stamp < -6.2e10 || stamp > 2.5e11) return "";
    const std::time_t t = static_cast<std::time_t>(std::floor(stamp));
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) return "";
    char out[16];
    std::snprintf(out, sizeof out, "%s %02d", kMonths[local.tm_mon], local.tm_mday);
    return out;
}

double epoch_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace loquanta::ui
