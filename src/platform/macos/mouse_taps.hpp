#pragma once
// The mouse triggers of macOS: one button (middle, x1, x2) or the left+right
// chord, each on an active event tap that withholds the button that fired,
// press and release, so applications never see the trigger click.

#include "platform/macos/event_tap.hpp"
#include "platform/trigger_callback.hpp"

#include <string>

namespace loquanta::platform::macos {

// The Quartz button number of a button name: middle 2, x1 3, x2 4; any other name 2.
std::int64_t mouse_button_number(const std::string& button);

class MacSingleButtonTap : public MouseTap {
public:
    MacSingleButtonTap(MacBridgePtr bridge, std::string button, TriggerCallback callback);
    ~MacSingleButtonTap() override { stop(); }

protected:
    TapVerdict on_mouse(std::uint32_t type, std::int64_t button) override;

private:
    std::string button_;
    TriggerCallback callback_;
    std::int64_t wanted_;
    bool press_withheld_ = false;  // touched only on the tap's thread
};

// Fires whenever the second button goes down while the first is held (no
// timing window). The first button acts as an ordinary click or drag; the
// one that completes the chord is withheld, press and release.
class MacChordTap : public MouseTap {
public:
    MacChordTap(MacBridgePtr bridge, TriggerCallback callback);
    ~MacChordTap() override { stop(); }

protected:
    TapVerdict on_mouse(std::uint32_t type, std::int64_t button) override;

private:
    void fire();

    TriggerCallback callback_;
    // Touched only on the tap's thread.
    bool left_down_ = false;
    bool right_down_ = false;
    bool left_seen_ = false;   // the left press was passed on
    bool right_seen_ = false;  // the right press was passed on
};

}  // namespace loquanta::platform::macos
