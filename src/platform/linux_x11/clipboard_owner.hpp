#pragma once
// Who owns the X clipboard, asked of the server in DISPLAY. xclip -i returns
// as soon as it has forked the child that will serve the clipboard, before
// that child has taken the selection; on a busy machine it can take longer
// than the pause before the paste chord. A write therefore waits until the
// owner has changed, so that the chord never pastes the previous contents
// and consecutive writes land in the order they were made.

#include <memory>

namespace loquanta::platform::linux_x11 {

class ClipboardOwnerWatch {
public:
    // Connects to the display and notes the current owner of the selection
    // ("CLIPBOARD", or "PRIMARY").
    explicit ClipboardOwnerWatch(const char* selection = "CLIPBOARD");
    ~ClipboardOwnerWatch();
    ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
    ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;

    // The display could be reached (libX11 loaded, DISPLAY usable).
    bool usable() const;
    // Waits until another window owns the clipboard than at construction;
    // false when none does within the time-out.
    bool wait_for_new_owner(double timeout_s) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace loquanta::platform::linux_x11
