/*
 * Turns hardware facts, catalog data and download reports into the short texts and numbers of the
 * first-run pages. The text functions keep nothing between calls and fall back to a fixed wording
 * when a value is absent. DownloadMeter is the stateful part: it carries fraction, bytes and rate
 * from report to report and has no lock, so callers on several threads must serialise their
 * updates.
 */
#include "ui/onboarding/onboarding_text.hpp"

#include "models/catalog.hpp"
#include "util/pyformat.hpp"

#include <QString>
#include <QSysInfo>

#include <algorithm>
#include <cmath>

namespace loquanta::ui::onboarding {

std::string gpu_text(const models::GpuInfo& gpu) {
    if (!gpu.present) return "No NVIDIA GPU detected \u2014 transcription runs on CPU";
    // A missing name and an empty one are treated alike. The later parts appear only when known,
    // so 8192 MB adds "8.0 GB VRAM".
    std::string text = gpu.name && !gpu.name->empty() ? *gpu.name : "NVIDIA GPU";
    if (gpu.vram_mb) text += util::pyformat(" \u00b7 %.1f GB VRAM", *gpu.vram_mb / 1024.0);
    if (gpu.cuda) text += util::pyformat(" \u00b7 CUDA %s", *gpu.cuda);
    return text;
}

std::string cpu_text(const models::CpuInfo& cpu) {
    std::string text = cpu.name && !cpu.name->empty() ? *cpu.name : "Unknown CPU";
    // One known count is enough for the bracket: 8 cores with unknown threads gives "(8 cores / ?
    // threads)".
    if (cpu.cores || cpu.threads) {
        const auto count = [](const std::optional<int>& n) { return n ? std::to_string(*n) : std::string("?"); };
        text += "  (" + count(cpu.cores) + " cores / " + count(cpu.threads) + " threads)";
    }
    return text;
}

std::string memory_text(std::optional<double> ram_gb) {
    return ram_gb ? util::pyformat("%.1f GB", *ram_gb) : "Unknown";
}

std::string size_text(std::optional<int> disk_mb) {
    if (!disk_mb) return "?";
    // The unit changes at 1024, so 1023 stays "1023 MB" and 1536 becomes "1.5 GB".
    if (*disk_mb >= 1024) return util::pyformat("%.1f GB", *disk_mb / 1024.0);
    return std::to_string(*disk_mb) + " MB";
}

std::string system_family() {
    const QString kernel = QSysInfo::kernelType();
    if (kernel == "winnt") return "Windows";
    if (kernel == "darwin") return "macOS";
    if (kernel == "linux") return "Linux";
    const std::string product = QSysInfo::prettyProductName().toStdString();
    return product.empty() ? "your computer" : product;
}

std::vector<models::ModelRecommendation> order_by_speed(std::vector<models::ModelRecommendation> rows,
                                                        const std::map<std::string, double>& seconds_per_5s) {
    const auto quality = [](const std::string& id) {
        const auto* m = models::get_model(id);
        return m ? m->quality : 0;
    };
    // Each group of rows (after the first) with one quality rating keeps the
    // positions it had; within them, measured rows go fastest first.
    std::map<int, std::vector<std::size_t>> groups;
    // Starting at 1 keeps the recommended row out of every group. With qualities 5, 4, 3, 4 the
    // rows at 1 and 3 form a group; if the row at 3 is faster the two swap, and the row at 2 stays
    // put.
    for (std::size_t i = 1; i < rows.size(); ++i) groups[quality(rows[i].model_id)].push_back(i);
    for (const auto& [q, positions] : groups) {
        if (positions.size() < 2) continue;
        std::vector<models::ModelRecommendation> members;
        for (std::size_t p : positions) members.push_back(rows[p]);
        const auto all_measured = std::all_of(members.begin(), members.end(),
                                              [&](const auto& r) { return seconds_per_5s.count(r.model_id) > 0; });
        // One unmeasured member leaves its whole group as it was, so the at() calls below always
        // find their keys.
        if (!all_measured) continue;
        std::stable_sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
            return seconds_per_5s.at(a.model_id) < seconds_per_5s.at(b.model_id);
        });
        for (std::size_t k = 0; k < positions.size(); ++k) rows[positions[k]] = members[k];
    }
    return rows;
}

std::string speed_and_time_left(double bytes_per_second, std::uint64_t bytes_left) {
    // The negated comparison turns away NaN as well as zero and negative speeds before the
    // division.
    if (!(bytes_per_second > 0)) return {};
    const std::string speed = bytes_per_second >= 1e6 ? util::pyformat("%.1f MB/s", bytes_per_second / 1e6)
                                                      : util::pyformat("%.0f KB/s", bytes_per_second / 1e3);
    // Seconds and minutes are rounded up below: 60 MB at 3.1 MB/s is 19.4 s and reads "about 20 s
    // left". Hours and their minutes are cut off, so 5430 s reads "about 1 h 30 min left".
    const double seconds = static_cast<double>(bytes_left) / bytes_per_second;
    std::string left;
    if (seconds < 1) left = "almost done";
    else if (seconds < 60) left = util::pyformat("about %d s left", static_cast<std::int64_t>(std::ceil(seconds)));
    else if (seconds < 3600)
        left = util::pyformat("about %d min left", static_cast<std::int64_t>(std::ceil(seconds / 60)));
    else
        left = util::pyformat("about %d h %d min left", static_cast<std::int64_t>(seconds / 3600),
                              static_cast<std::int64_t>(std::fmod(seconds, 3600) / 60));
    return speed + "  \u00b7  " + left;
}

DownloadMeter::Shown DownloadMeter::update(double fraction, std::uint64_t done, std::uint64_t total,
                                           const std::string& description, Clock::time_point now) {
    // A NaN or infinite fraction is ignored and the last good one is shown again.
    if (std::isfinite(fraction)) fraction_ = std::max(fraction_, std::clamp(fraction, 0.0, 1.0));
    Shown shown;
    shown.fraction = fraction_;
    // 0.29 * 100 comes out just under 29 in floating point; the tiny addition keeps floor from
    // showing 28.
    shown.percent = static_cast<int>(std::floor(fraction_ * 100.0 + 1e-9));
    if (total > 0) {
        // Bytes of the same transfer only grow too; a new total starts afresh.
        if (total != total_) {
            done_ = 0;
            mark_time_.reset();
            rate_ = 0.0;
            measured_seconds_ = 0.0;
        }
        total_ = total;
        // Capping done at total keeps the unsigned total_ - done_ below from wrapping round.
        done_ = std::max(done_, std::min(done, total));
        if (!mark_time_) {
            mark_time_ = now;
            mark_done_ = done_;
        } else if (const double span = std::chrono::duration<double>(now - *mark_time_).count(); span >= 0.5) {
            const double sample = static_cast<double>(done_ - mark_done_) / span;
            // The first second is taken as it is; later spans move the figure gently.
            rate_ = measured_seconds_ < 1.0 ? sample : 0.7 * rate_ + 0.3 * sample;
            measured_seconds_ += span;
            mark_time_ = now;
            mark_done_ = done_;
        }
        const std::string pace = measured_seconds_ >= 1.0 ? speed_and_time_left(rate_, total_ - done_) : "";
        const std::string tail = pace.empty() ? description : pace;
        shown.detail = util::pyformat("%.0f MB / %.0f MB", done_ / 1e6, total_ / 1e6) +
                       (tail.empty() ? std::string() : "  \u00b7  " + tail);
    } else if (!description.empty()) {
        shown.detail = description;
    }
    return shown;
}

}  // namespace loquanta::ui::onboarding
