#pragma once
// The Linux Typer. Key chords go through the tool the paste chord already
// uses (xdotool or XTest on X11; wtype or ydotool on Wayland). Text is never
// typed character by character, which garbles non-ASCII text and other
// keyboard layouts: it is pasted through the clipboard cycle, which puts the
// user's clipboard back afterwards.

#include "platform/clipboard_manager.hpp"
#include "platform/typer.hpp"

#include <functional>
#include <string>

namespace loquanta::platform::linux_common {

// Presses one chord ("ctrl+a", "backspace") once; false when no tool could.
using ChordSender = std::function<bool(const std::string& chord)>;

class ClipboardTyper : public Typer {
public:
    ClipboardTyper(ChordSender send_chord, ClipboardManagerPtr clipboard);

    // Pastes the text without its CR and LF characters; throws when it could
    // not be placed on the clipboard.
    void type_text(const std::string& text) override;
    // Throws std::runtime_error when the chord could not be pressed.
    void press_keys(const std::string& spec, int count = 1) override;
    bool supports_incremental() const override { return true; }

private:
    ChordSender send_chord_;
    ClipboardManagerPtr clipboard_;
};

}  // namespace loquanta::platform::linux_common
