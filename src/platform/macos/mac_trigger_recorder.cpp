/*
 * Captures one trigger by running a mouse tap and a key listener side by side until one of them
 * detects something. Both pass their finding to report(), which hands it to reporter_ and then
 * asks both to end. mutex_ guards the two pointers and stopped_, because report() runs on a tap's
 * thread while start() and stop() are called from outside. A recorder serves one capture: after
 * stop() it does not listen again.
 */
#include "platform/macos/mac_trigger_recorder.hpp"

#include "platform/macos/event_tap.hpp"
#include "platform/macos/key_listener.hpp"

#include <set>
#include <utility>

namespace loquanta::platform::macos {

// Maps the first trigger-capable click to a trigger string and withholds it.
class RecorderMouseTap : public MouseTap {
public:
    RecorderMouseTap(MacBridgePtr bridge, std::function<bool(const std::string&)> report)
        : MouseTap(std::move(bridge), "RecorderMouseTap"), report_(std::move(report)) {}
    // Stops the tap while report_ and the on_mouse() override still exist for its thread to use.
    ~RecorderMouseTap() override { stop(); }

protected:
    TapVerdict on_mouse(std::uint32_t type, std::int64_t button) override {
        std::string trigger;
        if (type == quartz::OTHER_MOUSE_DOWN) {
            if (button == 2) trigger = "mouse:middle";
            else if (button == 3) trigger = "mouse:x1";
            else if (button == 4) trigger = "mouse:x2";
        } else if (type == quartz::LEFT_MOUSE_DOWN || type == quartz::RIGHT_MOUSE_DOWN) {
            trigger = "mouse:left+right";
        }
        // Releases and buttons without a trigger name, such as button 5, reach the application
        // untouched.
        if (trigger.empty()) return TapVerdict::Pass;
        try {
            report_(trigger);
        } catch (...) {
        }
        return TapVerdict::Suppress;
    }

private:
    std::function<bool(const std::string&)> report_;
};

namespace {

// The held modifiers in the order a captured combo lists them.
constexpr Modifier RECORDER_ORDER[] = {Modifier::Command, Modifier::Control, Modifier::Option, Modifier::Shift};

}  // namespace

MacTriggerRecorder::MacTriggerRecorder(MacBridgePtr bridge, DetectCallback on_detect, StatusCallback on_status)
    : bridge_(std::move(bridge)), reporter_("macos", std::move(on_detect), std::move(on_status)) {}

// The handlers capture this, so the taps must be stopped before the members go.
MacTriggerRecorder::~MacTriggerRecorder() { stop(); }

bool MacTriggerRecorder::report(const std::string& trigger) {
    if (!reporter_.report_detection(trigger)) return false;
    // This runs on a tap's thread: end both taps without waiting for either;
    // stop() or the destructor joins them.
    std::lock_guard lock(mutex_);
    if (mouse_) mouse_->request_stop();
    if (keys_) keys_->request_stop();
    return true;
}

void MacTriggerRecorder::start() {
    // Sent before mutex_ is taken, so a status handler that calls stop() does not block on it.
    reporter_.report_status(std::string(RECORDER_PROMPT));
    std::lock_guard lock(mutex_);
    if (stopped_ || mouse_) return;
    mouse_ = std::make_unique<RecorderMouseTap>(bridge_, [this](const std::string& t) { return report(t); });
    mouse_->start();
    // Shared by the press and release handlers, which must see the same set of held modifiers.
    auto held = std::make_shared<std::set<Modifier>>();
    keys_ = std::make_unique<KeyListener>(
        bridge_,
        [this, held](const KeyEvent& key) {
            if (reporter_.fired()) return false;
            if (key.modifier) {
                held->insert(*key.modifier);
                return true;
            }
            std::string combo;
            // The fixed order makes the text independent of the order of pressing: Shift, then
            // Command, then K gives "cmd+shift+k".
            for (Modifier modifier : RECORDER_ORDER) {
                if (held->count(modifier) != 0) combo += std::string(modifier_recorder_name(modifier)) + "+";
            }
            report(combo + key.name);
            return false;
        },
        [held](const KeyEvent& key) {
            if (key.modifier) held->erase(*key.modifier);
        },
        "RecorderKeyListener");
    keys_->start();
}

void MacTriggerRecorder::stop() {
    std::unique_ptr<RecorderMouseTap> mouse;
    std::unique_ptr<KeyListener> keys;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // Moves the taps out under the lock but stops them after it is released. A tap thread
        // inside report() may be waiting for mutex_, and joining it with the lock held would
        // deadlock.
        mouse = std::move(mouse_);
        keys = std::move(keys_);
    }
    if (mouse) mouse->stop();
    if (keys) keys->stop();
}

}  // namespace loquanta::platform::macos
