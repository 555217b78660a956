#pragma once
// The engine-facing clipboard object that make_clipboard returns, with the
// paste cycle every platform shares: snapshot the user's clipboard, place the
// text, send the paste chord, give the target time to read it, then put the
// user's clipboard back (or clear it, so dictated text never lingers).

#include "platform/clipboard_backend.hpp"
#include "platform/clipboard_snapshot.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace loquanta::platform {

// Thrown by a paste routine when no way of sending the paste chord worked:
// the text is on the clipboard, but nothing was pasted.
class PasteNotDelivered : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClipboardManager {
public:
    // restore_delay_ms: least wait after the paste chord before restoring;
    // read_timeout_ms: time limit for tool-based clipboard reads and writes.
    explicit ClipboardManager(double restore_delay_ms = 200, double read_timeout_ms = 2500);
    virtual ~ClipboardManager() = default;
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // As ClipboardBackend::snapshot: an empty map when nothing could be read.
    virtual ClipboardSnapshot save() = 0;
    // Writes the snapshot back. Managers other than the Windows one do
    // nothing for an empty snapshot.
    virtual void restore(const ClipboardSnapshot& saved) = 0;
    // Replaces the clipboard with the text as concrete data, present the
    // instant the paste chord arrives.
    virtual void _set_text_immediate(const std::string& text) = 0;
    // Empties the clipboard.
    virtual void _clear() = 0;

    // The paste cycle. False for an empty text (the clipboard is then not
    // touched) and when the text could not be placed (no chord is sent then:
    // it would paste whatever the clipboard held, perhaps a password). True
    // means the text was placed and the chord sent, not that the target
    // received it. An error while placing or pasting reaches the caller after
    // the user's clipboard has been restored. When the chord could not be sent
    // at all (PasteNotDelivered), the text stays on the clipboard for the user
    // to paste by hand, nothing is restored, and the result is false.
    bool paste_text(const std::string& text);
    // The last paste_text left the text on the clipboard because the chord
    // could not be sent.
    bool text_left_on_clipboard() const { return text_left_; }

    // Wakes every wait of the paste cycle at once (the owner is stopping or
    // quitting): the cycle then restores the user's clipboard without
    // waiting. Waits return at once until resume_waits().
    void interrupt_waits();
    void resume_waits();
    // Waits until `seconds` after `since` (when a paste chord went out)
    // before the user's clipboard is restored. Past the target's least read
    // window the wait ends early on interrupt_waits().
    void wait_before_restore(std::chrono::steady_clock::time_point since, double seconds);

    // Places the text for a paste of the caller's own; false when it is known
    // not to be on the clipboard (no chord may be sent then).
    bool place_text(const std::string& text) { return _place_text(text); }

    double restore_floor_s() const { return restore_floor_s_; }  // max(delay / 1000, 0)
    double read_timeout_s() const { return read_timeout_s_; }    // max(timeout / 1000, 0.3)

protected:
    // Sleeps up to `seconds`; false when interrupt_waits() woke it first.
    bool wait_seconds(double seconds);
    bool waits_interrupted() const;

    // The platform's paste routine (synthesises the default paste chord).
    virtual void _send_paste() = 0;
    // Places the text for the paste cycle; false when it is known not to be on
    // the clipboard. Managers whose writes can fail quietly override this.
    virtual bool _place_text(const std::string& text) {
        _set_text_immediate(text);
        return true;
    }

private:
    double restore_floor_s_;
    double read_timeout_s_;
    mutable std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    bool interrupted_ = false;
    bool text_left_ = false;
};

using ClipboardManagerPtr = std::unique_ptr<ClipboardManager>;

// The thin ClipboardBackend adapter each platform offers over its manager;
// it also exposes the manager's save and paste_text.
class ManagedClipboard : public ClipboardBackend {
public:
    explicit ManagedClipboard(ClipboardManagerPtr manager);

    ClipboardSnapshot snapshot() override { return manager_->save(); }
    void restore(const ClipboardSnapshot& snap) override { manager_->restore(snap); }
    void set_text(const std::string& text) override { manager_->_set_text_immediate(text); }

    ClipboardSnapshot save() { return manager_->save(); }
    bool paste_text(const std::string& text) { return manager_->paste_text(text); }
    ClipboardManager& manager() { return *manager_; }

private:
    ClipboardManagerPtr manager_;
};

}  // namespace loquanta::platform
