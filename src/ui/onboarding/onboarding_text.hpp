#pragma once
// The first-run flow's logic without widgets: what the hardware card and the
// model rows say, the order of the recommended rows once their speed is
// measured, and the download bar that never moves backwards although its
// reports come from several download workers and from retries.

#include "models/hardware.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::ui::onboarding {

std::string gpu_text(const models::GpuInfo& gpu);
std::string cpu_text(const models::CpuInfo& cpu);
std::string memory_text(std::optional<double> ram_gb);
// The download size of a catalog entry: "480 MB", "1.5 GB", "?".
std::string size_text(std::optional<int> disk_mb);
// "Linux", "Windows" or "macOS": the system this program runs on.
std::string system_family();

// The Part's rows in their order, except that rows after the first that share
// a quality rating are put in order of their measured speed, fastest first.
// The first (the recommended) row stays first and no row is dropped.
std::vector<models::ModelRecommendation> order_by_speed(std::vector<models::ModelRecommendation> rows,
                                                        const std::map<std::string, double>& seconds_per_5s);

class DownloadMeter {
public:
    struct Shown {
        double fraction = 0.0;  // 0..1, never less than before
        int percent = 0;
        std::optional<std::string> detail;  // nothing: keep the line as it is
    };
    using Clock = std::chrono::steady_clock;
    // One report (fraction, bytes done, total bytes or 0, description), at `now`.
    Shown update(double fraction, std::uint64_t done, std::uint64_t total, const std::string& description,
                 Clock::time_point now = Clock::now());
    // Bytes per second, smoothed; 0 until a second of transfer was seen.
    double bytes_per_second() const { return rate_; }

private:
    double fraction_ = 0.0;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    // The speed: measured over spans of at least half a second, smoothed.
    std::optional<Clock::time_point> mark_time_;
    std::uint64_t mark_done_ = 0;
    double rate_ = 0.0;
    double measured_seconds_ = 0.0;
};

// "3.1 MB/s · about 20 s left", "650 KB/s · about 4 min left"; empty without a speed.
std::string speed_and_time_left(double bytes_per_second, std::uint64_t bytes_left);

}  // namespace loquanta::ui::onboarding
