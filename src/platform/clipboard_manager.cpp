#include "platform/clipboard_manager.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

namespace loquanta::platform {

namespace {

// Time for the clipboard owner to settle before the chord is sent.
constexpr double SETTLE_BEFORE_PASTE_S = 0.03;
// Least time the target gets to read the clipboard after the chord.
constexpr double MIN_READ_WINDOW_S = 0.15;

void sleep_seconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

ClipboardManager::ClipboardManager(double restore_delay_ms, double read_timeout_ms)
    : restore_floor_s_(std::max(restore_delay_ms / 1000.0, 0.0)),
      read_timeout_s_(std::max(read_timeout_ms / 1000.0, 0.3)) {}

bool ClipboardManager::paste_text(const std::string& text) {
    if (text.empty()) return false;
    const ClipboardSnapshot saved = save();
    std::exception_ptr failure;
    bool placed = false;
    try {
        placed = _place_text(text);
        if (placed) {
            sleep_seconds(SETTLE_BEFORE_PASTE_S);
            _send_paste();
            sleep_seconds(std::max(restore_floor_s_, MIN_READ_WINDOW_S));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (!saved.empty()) restore(saved);
        else _clear();
    } catch (...) {
        if (!failure) throw;
        // The paste failure is what the caller needs to hear about.
        core::get_logger("parlino.platform").exception("Clipboard restore after a failed paste also failed:");
    }
    if (failure) std::rethrow_exception(failure);
    return placed;
}

ManagedClipboard::ManagedClipboard(ClipboardManagerPtr manager) : manager_(std::move(manager)) {
    if (!manager_) throw std::invalid_argument("ManagedClipboard needs a clipboard manager");
}

}  // namespace loquanta::platform
