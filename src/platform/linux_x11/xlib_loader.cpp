#include "platform/linux_x11/xlib_loader.hpp"

#include <dlfcn.h>

#include <mutex>

namespace loquanta::platform::linux_x11 {

namespace {

template <typename F>
bool resolve(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

std::string dl_error(const char* fallback) {
    const char* why = ::dlerror();
    return why ? why : fallback;
}

}  // namespace

const XlibEntryPoints& xlib() {
    static XlibEntryPoints x;
    static std::once_flag once;
    std::call_once(once, [] {
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11) {
            x.error = x.xtest_error = dl_error("libX11 cannot be loaded");
            return;
        }
        const bool ok = resolve(x11, "XOpenDisplay", x.open_display) &&
                        resolve(x11, "XCloseDisplay", x.close_display) &&
                        resolve(x11, "XInternAtom", x.intern_atom) &&
                        resolve(x11, "XGetSelectionOwner", x.get_selection_owner) &&
                        resolve(x11, "XStringToKeysym", x.string_to_keysym) &&
                        resolve(x11, "XKeysymToKeycode", x.keysym_to_keycode) && resolve(x11, "XSync", x.sync);
        if (!ok) {
            x.error = x.xtest_error = "libX11 lacks an entry point it should have";
            return;
        }
        void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!xtst) {
            x.xtest_error = dl_error("libXtst cannot be loaded");
        } else if (!resolve(xtst, "XTestQueryExtension", x.query_xtest) ||
                   !resolve(xtst, "XTestFakeKeyEvent", x.fake_key_event)) {
            x.xtest_error = "libXtst lacks an XTest entry point";
        }
    });
    return x;
}

DisplayConnection::DisplayConnection() {
    if (xlib().error.empty()) display_ = xlib().open_display(nullptr);
}

DisplayConnection::~DisplayConnection() {
    if (display_) xlib().close_display(display_);
}

}  // namespace loquanta::platform::linux_x11
