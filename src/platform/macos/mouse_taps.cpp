#include "platform/macos/mouse_taps.hpp"

#include "core/logging.hpp"

#include <utility>

namespace loquanta::platform::macos {

namespace {

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

}  // namespace

std::int64_t mouse_button_number(const std::string& button) {
    if (button == "x1") return 3;
    if (button == "x2") return 4;
    return 2;
}

MacSingleButtonTap::MacSingleButtonTap(MacBridgePtr bridge, std::string button, TriggerCallback callback)
    : MouseTap(std::move(bridge), "MacSingleButtonTap"), button_(std::move(button)), callback_(std::move(callback)),
      wanted_(mouse_button_number(button_)) {}

TapVerdict MacSingleButtonTap::on_mouse(std::uint32_t type, std::int64_t button) {
    if (button != wanted_) return TapVerdict::Pass;
    if (type == quartz::OTHER_MOUSE_DOWN) {
        try {
            if (callback_) callback_();
        } catch (...) {
            mac_log().exception("Mouse-button callback error:");
        }
        press_withheld_ = true;
        return TapVerdict::Suppress;
    }
    if (type == quartz::OTHER_MOUSE_UP) {
        // A press made before the tap existed reached the application, so its release does too.
        if (!press_withheld_) return TapVerdict::Pass;
        press_withheld_ = false;
        return TapVerdict::Suppress;
    }
    return TapVerdict::Pass;
}

MacChordTap::MacChordTap(MacBridgePtr bridge, TriggerCallback callback)
    : MouseTap(std::move(bridge), "MacChordTap"), callback_(std::move(callback)) {}

void MacChordTap::fire() {
    try {
        if (callback_) callback_();
    } catch (...) {
        mac_log().exception("Mouse-chord callback error:");
    }
}

TapVerdict MacChordTap::on_mouse(std::uint32_t type, std::int64_t) {
    switch (type) {
        case quartz::LEFT_MOUSE_DOWN:
            left_down_ = true;
            if (right_down_) {
                fire();
                left_seen_ = false;
                return TapVerdict::Suppress;
            }
            left_seen_ = true;
            return TapVerdict::Pass;
        case quartz::RIGHT_MOUSE_DOWN:
            right_down_ = true;
            if (left_down_) {
                fire();
                right_seen_ = false;
                return TapVerdict::Suppress;
            }
            right_seen_ = true;
            return TapVerdict::Pass;
        case quartz::LEFT_MOUSE_UP:
            left_down_ = false;
            if (left_seen_) {
                left_seen_ = false;
                return TapVerdict::Pass;
            }
            return TapVerdict::Suppress;
        case quartz::RIGHT_MOUSE_UP:
            right_down_ = false;
            if (right_seen_) {
                right_seen_ = false;
                return TapVerdict::Pass;
            }
            return TapVerdict::Suppress;
        default:
            return TapVerdict::Pass;
    }
}

}  // namespace loquanta::platform::macos
