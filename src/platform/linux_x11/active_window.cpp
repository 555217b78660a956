#include "platform/linux_x11/active_window.hpp"

#include "platform/linux_common/environment_probes.hpp"
#include "platform/linux_x11/xlib_loader.hpp"

#include <X11/Xatom.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace loquanta::platform::linux_x11 {

namespace {

// The bytes of a window property, or nothing.
std::optional<std::string> property(Display* display, Window window, Atom name, Atom type, int& format) {
    Atom actual_type = None;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = xlib().get_window_property(display, window, name, 0, 1024, False, type, &actual_type, &format,
                                                  &items, &after, &data);
    if (status != Success || data == nullptr) return std::nullopt;
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::string bytes(reinterpret_cast<const char*>(data), items * unit);
    xlib().free(data);
    if (actual_type == None) return std::nullopt;
    return bytes;
}

std::optional<std::pair<std::string, std::string>> wm_class(Display* display, Window window) {
    int format = 0;
    auto bytes = property(display, window, XA_WM_CLASS, XA_STRING, format);
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::size_t nul = bytes->find('\0');
    std::string instance = bytes->substr(0, nul);
    std::string klass;
    if (nul != std::string::npos) klass = bytes->substr(nul + 1, bytes->find('\0', nul + 1) - nul - 1);
    return std::make_pair(instance, klass);
}

std::optional<unsigned long> window_property(Display* display, Window window, const char* name, Atom type) {
    int format = 0;
    auto bytes = property(display, window, xlib().intern_atom(display, name, False), type, format);
    if (!bytes || format != 32 || bytes->size() < sizeof(long)) return std::nullopt;
    unsigned long value = 0;
    std::memcpy(&value, bytes->data(), sizeof(value));
    return value;
}

Window parent_of(Display* display, Window window) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!xlib().query_tree(display, window, &root, &parent, &children, &count)) return None;
    if (children) xlib().free(children);
    return parent == root ? None : parent;
}


}  // namespace

std::vector<std::string> ActiveWindow::names() const {
    std::vector<std::string> out;
    for (const auto* name : {&klass, &instance, &exe})
        if (!name->empty()) out.push_back(*name);
    return out;
}

std::optional<ActiveWindow> active_window() {
    if (!xlib().error.empty()) return std::nullopt;
    DisplayConnection connection;
    Display* display = connection.get();
    if (!display) return std::nullopt;
    Window focus = None;
    int revert = 0;
    xlib().get_input_focus(display, &focus, &revert);
    std::optional<std::pair<std::string, std::string>> names;
    Window window = focus > PointerRoot ? focus : None;
    for (int depth = 0; window != None && depth < 32 && !(names = wm_class(display, window)); ++depth) {
        window = parent_of(display, window);
    }
    if (!names) {
        const auto active = window_property(display, xlib().default_root_window(display), "_NET_ACTIVE_WINDOW",
                                            XA_WINDOW);
        if (!active || *active == None) return std::nullopt;
        window = *active;
        names = wm_class(display, window);
    }
    ActiveWindow result;
    result.id = window;
    if (names) {
        result.instance = names->first;
        result.klass = names->second;
    }
    if (auto pid = window_property(display, window, "_NET_WM_PID", XA_CARDINAL)) {
        result.pid = static_cast<long>(*pid);
        result.exe = linux_common::executable_name_of(result.pid);
    }
    return result;
}

bool focus_window(unsigned long id) {
    if (id == 0 || !xlib().error.empty()) return false;
    DisplayConnection connection;
    Display* display = connection.get();
    if (!display) return false;
    // Through the window manager (as a pager would ask), and directly for a
    // display without one.
    const Window root = xlib().default_root_window(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = xlib().intern_atom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    xlib().send_event(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    xlib().set_input_focus(display, id, RevertToParent, CurrentTime);
    xlib().sync(display, False);
    return true;
}

}  // namespace loquanta::platform::linux_x11
