#include "platform/windows/paste_keystroke.hpp"

#include "platform/windows/backend_log.hpp"
#include "platform/windows/keyboard_facility.hpp"
#include "platform/windows/send_input.hpp"

#include <chrono>
#include <exception>
#include <sstream>
#include <thread>

namespace loquanta::platform::windows {

namespace {

void log_paste_target() {
    try {
        const HWND window = ::GetForegroundWindow();
        wchar_t title[256] = {};
        if (window != nullptr) ::GetWindowTextW(window, title, 256);
        std::ostringstream handle;
        handle << reinterpret_cast<std::uintptr_t>(window);
        backend_log(BackendLogLevel::Info,
                    "paste target: hwnd=" + handle.str() + " modifiers_held=" + held_modifier_names());
        // Window titles name mails and documents, and the log goes out with bug reports.
        backend_log(BackendLogLevel::Debug, "paste target title=" + quoted(to_utf8(title)));
    } catch (...) {
        // Diagnostics only.
    }
}

void fall_back(KeyboardFacility* fallback) {
    if (fallback == nullptr) {
        backend_log(BackendLogLevel::Warning, "keyboard ctrl+v failed: no keyboard facility");
        return;
    }
    for (const char* key : {"ctrl", "alt", "shift", "windows"}) {
        try {
            fallback->release(key);
        } catch (...) {
        }
    }
    try {
        fallback->send("ctrl+v");
        backend_log(BackendLogLevel::Info, "Paste sent through the keyboard facility fall-back.");
    } catch (const std::exception& e) {
        backend_log(BackendLogLevel::Warning, std::string("keyboard ctrl+v failed: ") + e.what());
    }
}

}  // namespace

void send_paste(KeyboardFacility* fallback) {
    log_paste_target();
    try {
        const auto releases = held_modifier_releases();
        if (!releases.empty()) {
            send_inputs(releases);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const UINT sent = send_inputs(chord_events({VK_CONTROL, 'V'}));
        if (sent > 0) return;
        backend_log(BackendLogLevel::Warning,
                    "SendInput injected no events (GetLastError=" + std::to_string(::GetLastError()) +
                        "). The focused window probably belongs to an elevated (administrator) program; "
                        "run Loquanta as administrator to paste into it. Falling back to the keyboard facility.");
    } catch (const std::exception& e) {
        backend_log(BackendLogLevel::Warning,
                    std::string("SendInput paste failed (") + e.what() + "); falling back to the keyboard facility.");
    }
    fall_back(fallback);
}

}  // namespace loquanta::platform::windows
