#pragma once
// The X11 clipboard through xclip (one call per selection TARGET, always the
// "clipboard" selection, never the primary one) and the paste chord through
// xdotool, with the XTest keyboard controller as the fall-back.

#include "core/logging.hpp"
#include "platform/clipboard_manager.hpp"
#include "platform/linux_common/paste_chord.hpp"
#include "platform/linux_common/terminal_paste.hpp"
#include "platform/linux_common/tool_clipboard.hpp"

#include <string>
#include <vector>

namespace loquanta::platform::linux_x11 {

core::Logger x11_log();  // "parlino.platform.linux_x11"

// Selection TARGET names, in the order of trying and of the snapshot.
const std::vector<std::string>& X11_TEXT_FORMATS();  // UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT
const std::vector<std::string>& X11_RICH_FORMATS();  // text/html, image/png, text/rtf, KDE and plain URI lists

// The paste chord for xdotool: each token by its xdotool key name, joined by "+".
std::string xdotool_chord(const std::string& chord);

// Presses one chord: xdotool key --clearmodifiers, else the XTest
// controller; false (logged) when neither could.
bool press_x11_chord(const std::string& chord);
// Whether press_x11_chord has a way to work (xdotool, or XTest on the display).
bool x11_keys_available();

class X11Paster : public linux_common::ChordPaster {
public:
    // xdotool key --clearmodifiers <chord>; when xdotool is missing or fails,
    // the XTest controller. Failures are logged, never thrown.
    void paste() override;
};

class X11ClipboardManager : public linux_common::ToolClipboardManager {
public:
    explicit X11ClipboardManager(double restore_delay_ms = 200, double read_timeout_ms = 2500);

    const std::vector<std::string>& text_formats() const override { return X11_TEXT_FORMATS(); }
    const std::vector<std::string>& rich_formats() const override { return X11_RICH_FORMATS(); }
    // Writes an empty UTF8_STRING (when xclip is present).
    void _clear() override;

protected:
    // The chord for the window that has the focus: Ctrl+V, or the terminal
    // chord; throws PasteNotDelivered when no key tool could send it.
    void _send_paste() override;
    // Also notes the focused program and, for xterm-style terminals, puts the
    // text in the PRIMARY selection as well.
    bool _place_text(const std::string& text) override;

    std::string reader_tool() const override { return "xclip"; }
    std::string writer_tool() const override { return "xclip"; }
    std::vector<std::string> list_command() const override;
    std::vector<std::string> read_command(const std::string& format) const override;
    std::vector<std::string> write_command(const std::string& format) const override;
    std::string text_target() const override { return "UTF8_STRING"; }
    // Also waits until xclip's background child owns the clipboard.
    bool write_format(const std::string& format, const std::string& bytes) const override;
    std::string missing_writer_message() const override { return "xclip not found; cannot set clipboard on X11."; }

private:
    linux_common::AppPaste paste_;  // for the paste cycle under way
};

// The ClipboardBackend adapter over an X11ClipboardManager.
class X11Clipboard : public ManagedClipboard {
public:
    explicit X11Clipboard(double restore_delay_ms = 200, double read_timeout_ms = 2500);
};

}  // namespace loquanta::platform::linux_x11
