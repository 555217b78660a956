#include "platform/windows/trigger_capture.hpp"

#include "platform/windows/backend_log.hpp"

namespace loquanta::platform::windows {

TriggerCapture::TriggerCapture(KeyboardFacility& keyboard, std::function<bool(const std::string&)> detect)
    : keyboard_(keyboard), detect_(std::move(detect)) {}

TriggerCapture::~TriggerCapture() {
    stop();
    if (reader_.joinable()) reader_.join();
    mouse_.reset();  // joins the hook thread
}

void TriggerCapture::start() {
    try {
        mouse_ = std::make_unique<RecorderMouseHook>([this](const std::string& trigger) { found(trigger); });
        mouse_->start();
    } catch (...) {
        mouse_.reset();  // capture goes on with the keyboard alone
    }
    reading_ = true;
    reader_ = std::thread([this] {
        name_backend_thread("trigrec-kb");
        try {
            const std::string combo = keyboard_.read_hotkey();
            reading_ = false;
            if (!combo.empty() && !stopped_) found(combo);
        } catch (...) {
        }
        reading_ = false;
    });
}

void TriggerCapture::stop() {
    if (stopped_.exchange(true)) return;
    try {
        if (mouse_) mouse_->stop();  // from its own thread: ends the loop without waiting for it
    } catch (...) {
    }
    if (reading_) {
        try {
            keyboard_.press_and_release("shift");
        } catch (...) {
        }
    }
}

void TriggerCapture::found(const std::string& trigger) {
    if (stopped_) return;
    bool first = false;
    try {
        first = detect_(trigger);
    } catch (...) {
        backend_log_exception("trigger capture callback error:", std::current_exception());
    }
    if (first) stop();
}

}  // namespace loquanta::platform::windows
