#pragma once
// The Linux side of "press your trigger": a "trigrec-evdev" thread opens its
// own handles on every keyboard and mouse (independently of the listener)
// and reports the first key or button that goes down: "mouse:middle",
// "mouse:x1", "mouse:x2", "mouse:left+right" for either main button, or the
// kernel name of a key without "KEY_", lower-cased ("f9", "space"), after
// the modifiers held with it ("ctrl+shift+f9"). A modifier alone is never a
// capture: it only counts together with the key it modifies. The presses
// also reach applications. Without readable device nodes it reads the
// fallback source (the X server) when one is given.

#include "platform/linux_common/input_environment.hpp"
#include "platform/linux_common/input_source.hpp"
#include "platform/trigger_recorder.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::platform::linux_common {

// What the recorder reports for a pressed key or button code; nothing for
// codes without a key name (other buttons). Needs the evdev library's names.
std::optional<std::string> captured_trigger_name(const InputEnvironment& env, int code);

// Turns key and button events into one captured trigger: modifiers held,
// then a key ("ctrl+shift+f9"), or a mouse button on its own.
class ComboCapture {
public:
    explicit ComboCapture(InputEnvironment env) : env_(std::move(env)) {}
    // The trigger this event completes, if it completes one.
    std::optional<std::string> feed(int code, int value);

private:
    InputEnvironment env_;
    std::vector<std::string> held_;  // modifier tokens down, each once
};

class EvdevTriggerRecorder : public TriggerRecorder {
public:
    EvdevTriggerRecorder(InputEnvironment env, std::string platform_id, DetectCallback on_detect,
                         StatusCallback on_status, InputSourceFactory fallback = {});
    // May run inside on_detect on the capture thread (a picker that lets go
    // of the recorder once it has its answer): the thread then ends on its
    // own, with nothing of the recorder, and closes what it opened. The
    // callbacks live as long as the thread, so the running one is not freed.
    ~EvdevTriggerRecorder() override;

    // Reports why capture cannot start (no evdev library, /dev/input not
    // readable), or the prompt and starts the capture thread.
    void start() override;
    void stop() override;

private:
    // What the capture thread uses, shared with it: whichever of the two
    // lets go last closes the wake descriptor.
    struct Capture;

    std::shared_ptr<Capture> capture_;
    std::mutex lock_;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace loquanta::platform::linux_common
