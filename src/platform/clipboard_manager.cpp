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

}  // namespace

ClipboardManager::ClipboardManager(double restore_delay_ms, double read_timeout_ms)
    : restore_floor_s_(std::max(restore_delay_ms / 1000.0, 0.0)),
      read_timeout_s_(std::max(read_timeout_ms / 1000.0, 0.3)) {}

bool ClipboardManager::paste_text(const std::string& text) {
    text_left_ = false;
    if (text.empty()) return false;
    const ClipboardSnapshot saved = save();
    std::exception_ptr failure;
    bool placed = false;
    try {
        placed = _place_text(text);
        if (placed) {
            std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_BEFORE_PASTE_S));
            _send_paste();
            wait_before_restore(std::chrono::steady_clock::now(), std::max(restore_floor_s_, MIN_READ_WINDOW_S));
        }
    } catch (const PasteNotDelivered& e) {
        // Restoring now would lose the text: the user can still paste it.
        core::get_logger("parlino.platform")
            .warning("Paste could not be delivered (%s); the text is left on the clipboard.", e.what());
        text_left_ = true;
        return false;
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

void ClipboardManager::interrupt_waits() {
    {
        std::lock_guard lock(wait_mutex_);
        interrupted_ = true;
    }
    wait_cv_.notify_all();
}

void ClipboardManager::resume_waits() {
    std::lock_guard lock(wait_mutex_);
    interrupted_ = false;
}

bool ClipboardManager::waits_interrupted() const {
    std::lock_guard lock(wait_mutex_);
    return interrupted_;
}

void ClipboardManager::wait_before_restore(std::chrono::steady_clock::time_point since, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto at = [&](double s) { return since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    // The target always gets its least read window: restoring sooner would
    // paste the user's clipboard (perhaps a password) instead of the text.
    std::this_thread::sleep_until(at(std::min(seconds, MIN_READ_WINDOW_S)));
    const double rest = std::chrono::duration<double>(at(seconds) - Clock::now()).count();
    wait_seconds(rest);
}

bool ClipboardManager::wait_seconds(double seconds) {
    std::unique_lock lock(wait_mutex_);
    if (seconds > 0)
        wait_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return interrupted_; });
    return !interrupted_;
}

ManagedClipboard::ManagedClipboard(ClipboardManagerPtr manager) : manager_(std::move(manager)) {
    if (!manager_) throw std::invalid_argument("ManagedClipboard needs a clipboard manager");
}

}  // namespace loquanta::platform
