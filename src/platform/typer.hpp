#pragma once
// Text insertion and key presses without the clipboard.

#include <string>

namespace loquanta::platform {

class Typer {
public:
    virtual ~Typer() = default;

    // Types the characters into the focused window. Never sends Enter or a line
    // break (CR and LF are dropped) and never touches the clipboard.
    virtual void type_text(const std::string& text) = 0;
    // Presses a key or chord ("backspace", "enter", "ctrl+a", "shift+end") `count`
    // times; the only way to send Enter, on an explicit voice command.
    virtual void press_keys(const std::string& spec, int count = 1) = 0;
    // True when small chunks can be typed live with low latency.
    virtual bool supports_incremental() const = 0;
};

}  // namespace loquanta::platform
