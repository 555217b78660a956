#pragma once
// The synthesised Ctrl+V of the Windows paste.

namespace loquanta::platform::windows {

class KeyboardFacility;

// Releases the modifiers still held from the trigger (a held Alt would turn
// the paste into Ctrl+Alt+V), then injects Ctrl+V. When SendInput injects
// nothing (an elevated window has the focus, or there is no interactive
// desktop) it falls back to the keyboard facility, when there is one.
void send_paste(KeyboardFacility* fallback);

}  // namespace loquanta::platform::windows
