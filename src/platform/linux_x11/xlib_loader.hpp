#pragma once
// libX11 and libXtst, loaded at first use (never when the program starts), so
// that the X11 backend loads on a machine without them and reports what is
// missing where it is needed.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

namespace loquanta::platform::linux_x11 {

struct XlibEntryPoints {
    decltype(&::XOpenDisplay) open_display = nullptr;
    decltype(&::XCloseDisplay) close_display = nullptr;
    decltype(&::XInternAtom) intern_atom = nullptr;
    decltype(&::XGetSelectionOwner) get_selection_owner = nullptr;
    decltype(&::XStringToKeysym) string_to_keysym = nullptr;
    decltype(&::XKeysymToKeycode) keysym_to_keycode = nullptr;
    decltype(&::XSync) sync = nullptr;
    std::string error;  // why libX11 is unusable; empty when every entry point resolved

    decltype(&::XTestQueryExtension) query_xtest = nullptr;
    decltype(&::XTestFakeKeyEvent) fake_key_event = nullptr;
    std::string xtest_error;  // why XTest is unusable (libX11's error included)
};

// Resolved once per process; the libraries stay loaded.
const XlibEntryPoints& xlib();

// A private connection to the display named by DISPLAY, closed when it goes.
class DisplayConnection {
public:
    DisplayConnection();
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_ = nullptr;
};

}  // namespace loquanta::platform::linux_x11
