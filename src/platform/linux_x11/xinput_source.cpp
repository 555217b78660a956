#include "platform/linux_x11/xinput_source.hpp"

#include "platform/linux_x11/xlib_loader.hpp"

#include <linux/input-event-codes.h>

#include <cstdlib>
#include <set>

namespace loquanta::platform::linux_x11 {

namespace {

// evdev-driven servers number keys as the kernel does, shifted by the 8 codes
// the X protocol reserves.
constexpr int KEYCODE_OFFSET = 8;

class XInputSource : public linux_common::InputSource {
public:
    XInputSource(Display* display, int opcode) : display_(display), opcode_(opcode) {}
    ~XInputSource() override { xlib().close_display(display_); }
    XInputSource(const XInputSource&) = delete;
    XInputSource& operator=(const XInputSource&) = delete;

    std::string name() const override { return "the X server (XInput2)"; }
    int fd() const override { return xlib().connection_number(display_); }

    bool read(std::vector<linux_common::KeyEvent>& out) override {
        const auto& x = xlib();
        while (x.pending(display_) > 0) {
            XEvent event;
            x.next_event(display_, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
            if (!x.get_event_data(display_, cookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            _translate(cookie->evtype, raw->detail, out);
            x.free_event_data(display_, cookie);
        }
        return true;
    }

private:
    void _translate(int type, int detail, std::vector<linux_common::KeyEvent>& out) {
        switch (type) {
            case XI_RawKeyPress: {
                const int code = kernel_code_of_keycode(detail);
                if (code <= 0) return;
                out.push_back({code, held_.insert(code).second ? 1 : 2});
                return;
            }
            case XI_RawKeyRelease: {
                const int code = kernel_code_of_keycode(detail);
                if (code <= 0) return;
                held_.erase(code);
                out.push_back({code, 0});
                return;
            }
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                const int code = kernel_code_of_button(detail);
                if (code != 0) out.push_back({code, type == XI_RawButtonPress ? 1 : 0});
                return;
            }
            default:
                return;
        }
    }

    Display* display_;
    int opcode_;
    std::set<int> held_;  // keys down, to tell the server's autorepeat from a press
};

}  // namespace

int kernel_code_of_keycode(int keycode) { return keycode > KEYCODE_OFFSET ? keycode - KEYCODE_OFFSET : 0; }

int kernel_code_of_button(int button) {
    switch (button) {
        case 1: return BTN_LEFT;
        case 2: return BTN_MIDDLE;
        case 3: return BTN_RIGHT;
        case 8: return BTN_SIDE;
        case 9: return BTN_EXTRA;
        default: return 0;
    }
}

std::unique_ptr<linux_common::InputSource> open_xinput_source(std::string& reason) {
    const auto& x = xlib();
    if (!x.xi_error.empty()) {
        reason = x.xi_error;
        return nullptr;
    }
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        reason = "no X display (DISPLAY is not set)";
        return nullptr;
    }
    Display* display = x.open_display(nullptr);
    if (display == nullptr) {
        reason = std::string("cannot open the X display ") + name;
        return nullptr;
    }
    int opcode = 0, first_event = 0, first_error = 0;
    int major = 2, minor = 1;  // raw events reach every client from 2.1 on, grabs or not
    if (!x.query_extension(display, "XInputExtension", &opcode, &first_event, &first_error) ||
        x.xi_query_version(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
        x.close_display(display);
        reason = std::string("the X display ") + name + " has no XInput 2.1";
        return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    x.xi_select_events(display, x.default_root_window(display), &mask, 1);
    x.sync(display, False);
    return std::make_unique<XInputSource>(display, opcode);
}

}  // namespace loquanta::platform::linux_x11
