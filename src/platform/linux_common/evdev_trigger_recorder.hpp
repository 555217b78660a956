#pragma once
// The Linux side of "press your trigger": a "trigrec-evdev" thread opens its
// own handles on every keyboard and mouse (independently of the listener)
// and reports the first key or button that goes down: "mouse:middle",
// "mouse:x1", "mouse:x2", "mouse:left+right" for either main button, or the
// kernel name of a key without "KEY_", lower-cased ("f9", "leftctrl"). It
// captures one key, not a combination; the press also reaches applications.

#include "platform/linux_common/input_environment.hpp"
#include "platform/trigger_recorder.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace loquanta::platform::linux_common {

// What the recorder reports for a pressed key or button code; nothing for
// codes without a key name (other buttons). Needs the evdev library's names.
std::optional<std::string> captured_trigger_name(const InputEnvironment& env, int code);

class EvdevTriggerRecorder : public TriggerRecorder {
public:
    EvdevTriggerRecorder(InputEnvironment env, std::string platform_id, DetectCallback on_detect,
                         StatusCallback on_status);
    ~EvdevTriggerRecorder() override;

    // Reports why capture cannot start (no evdev library, /dev/input not
    // readable), or the prompt and starts the capture thread.
    void start() override;
    void stop() override;

private:
    void _run(int wake_fd);

    InputEnvironment env_;
    RecorderReporter reporter_;
    std::mutex lock_;
    bool started_ = false;
    std::atomic<bool> stop_requested_{false};
    int wake_fd_ = -1;
    std::thread thread_;
};

}  // namespace loquanta::platform::linux_common
