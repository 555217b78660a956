#include "platform/windows/windows_typer.hpp"

#include "platform/windows/backend_log.hpp"
#include "platform/windows/send_input.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

namespace loquanta::platform::windows {

void WindowsTyper::type_text(const std::string& text) {
    if (text.empty()) return;
    try {
        send_inputs(held_modifier_releases());
        const std::vector<INPUT> events = unicode_key_events(text);
        for (std::size_t start = 0; start < events.size(); start += TYPING_SLICE) {
            const std::size_t end = std::min(events.size(), start + TYPING_SLICE);
            send_inputs(std::vector<INPUT>(events.begin() + static_cast<std::ptrdiff_t>(start),
                                           events.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    } catch (...) {
        backend_log_exception("WindowsTyper.type_text failed:", std::current_exception());
    }
}

void WindowsTyper::press_keys(const std::string& spec, int count) {
    if (spec.empty()) return;
    try {
        const auto keys = parse_key_spec(spec);
        if (!keys) {
            backend_log(BackendLogLevel::Warning, "Unknown key spec " + quoted(spec) + "; ignoring.");
            return;
        }
        if (keys->empty()) return;
        send_inputs(held_modifier_releases());
        const std::vector<INPUT> events = chord_events(*keys);
        for (int i = 0; i < std::max(1, count); ++i) {
            send_inputs(events);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (...) {
        backend_log_exception("WindowsTyper.press_keys(" + quoted(spec) + ") failed:", std::current_exception());
    }
}

}  // namespace loquanta::platform::windows
