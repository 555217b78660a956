#pragma once
// Live "press your trigger" capture for the trigger picker.

#include "platform/trigger_string.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace loquanta::platform {

using DetectCallback = std::function<void(const TriggerClassification&)>;
using StatusCallback = std::function<void(const std::string&)>;

inline constexpr std::string_view RECORDER_PROMPT = "Press a key combo or click a mouse button...";

class TriggerRecorder {
public:
    virtual ~TriggerRecorder() = default;

    // Begins capture on background threads and reports RECORDER_PROMPT through
    // the status callback (or, where capture cannot start, why not).
    virtual void start() = 0;
    // Ends capture and releases every hook, tap, listener or device; a second
    // call does nothing. A stopped recorder is not started again.
    virtual void stop() = 0;
};

// The reporting rules every recorder shares: the first detection is reported
// exactly once (classified with the platform's tables), a throwing on_detect is
// logged, a throwing on_status is ignored. Thread-safe.
class RecorderReporter {
public:
    RecorderReporter(std::string platform_id, DetectCallback on_detect, StatusCallback on_status);

    // Returns false (and calls nothing) when a detection was already reported.
    bool report_detection(const std::string& trigger);
    void report_status(const std::string& text) const;
    bool fired() const { return fired_.load(); }

private:
    std::string platform_id_;
    DetectCallback on_detect_;
    StatusCallback on_status_;
    std::atomic<bool> fired_{false};
};

}  // namespace loquanta::platform
