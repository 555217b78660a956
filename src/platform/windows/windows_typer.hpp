#pragma once
// Typing and key presses through SendInput, for streaming dictation and
// voice commands.

#include "platform/typer.hpp"

namespace loquanta::platform::windows {

class WindowsTyper : public Typer {
public:
    // Unicode key events, at most 400 to a SendInput call.
    void type_text(const std::string& text) override;
    // A key or chord through the key table, count times (at least once).
    void press_keys(const std::string& spec, int count = 1) override;
    bool supports_incremental() const override { return true; }
};

}  // namespace loquanta::platform::windows
