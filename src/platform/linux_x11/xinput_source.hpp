#pragma once
// Trigger events from the X server itself, for users who may not read
// /dev/input: XInput2 raw key and button events selected on the root window
// of the display named by DISPLAY, over a connection of its own. Raw events
// reach us whichever window has the focus and whatever grabs are active, and
// nothing is withheld from the focused application.
//
// Key codes are the server's, which on every evdev- or libinput-driven server
// (and Xvfb) are the kernel's plus 8. Buttons 1, 2, 3, 8 and 9 are left,
// middle, right, back (x1) and forward (x2); the wheel's buttons are ignored.
// A press of a key already down is reported as an autorepeat.

#include "platform/linux_common/input_source.hpp"

#include <memory>
#include <string>

namespace loquanta::platform::linux_x11 {

// A source on the display named by DISPLAY, or null with `reason` set (no
// display, no libXi, a server without XInput 2.1).
std::unique_ptr<linux_common::InputSource> open_xinput_source(std::string& reason);

// The kernel code of an X server key code, and of a pointer button (0 for a
// button that is not a trigger button, such as the wheel's).
int kernel_code_of_keycode(int keycode);
int kernel_code_of_button(int button);

}  // namespace loquanta::platform::linux_x11
