#include "platform/trigger_recorder.hpp"

#include "core/logging.hpp"

namespace loquanta::platform {

RecorderReporter::RecorderReporter(std::string platform_id, DetectCallback on_detect, StatusCallback on_status)
    : platform_id_(std::move(platform_id)), on_detect_(std::move(on_detect)), on_status_(std::move(on_status)) {}

bool RecorderReporter::report_detection(const std::string& trigger) {
    if (fired_.exchange(true)) return false;
    if (!on_detect_) return true;
    try {
        on_detect_(classify_trigger_for(platform_id_, trigger));
    } catch (...) {
        core::get_logger("parlino.platform").exception("TriggerRecorder on_detect error:");
    }
    return true;
}

void RecorderReporter::report_status(const std::string& text) const {
    if (!on_status_) return;
    try {
        on_status_(text);
    } catch (...) {
    }
}

}  // namespace loquanta::platform
