#pragma once
// The clipboard on macOS: the general NSPasteboard through the framework
// bridge. A snapshot holds the types of the first pasteboard item, in the
// order the item declared them; a restore puts them back as one item.

#include "platform/clipboard_manager.hpp"
#include "platform/macos/mac_bridge.hpp"
#include "platform/macos/mac_paster.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace loquanta::platform::macos {

// The plain-text type (NSPasteboardTypeString).
inline constexpr const char* PLAIN_TEXT_TYPE = "public.utf8-plain-text";
// The facility named in the error raised without the framework bridge.
inline constexpr const char* PASTEBOARD_FACILITY = "Clipboard (NSPasteboard)";

class PasteboardManager : public ClipboardManager {
public:
    // The read time-out is not used on macOS: pasteboard access does not block.
    PasteboardManager(MacBridgePtr bridge, double restore_delay_ms = 200, double read_timeout_ms = 2500);

    ClipboardSnapshot save() override;
    ClipboardSnapshot snapshot() { return save(); }
    void restore(const ClipboardSnapshot& saved) override;
    void _set_text_immediate(const std::string& text) override;
    void set_text(const std::string& text) { _set_text_immediate(text); }
    void _clear() override;

protected:
    void _send_paste() override;
    // False when the pasteboard refused the text: no chord is sent then, since
    // it would paste what the user had copied before.
    bool _place_text(const std::string& text) override;

private:
    MacBridgePtr bridge_;
    std::recursive_mutex mutex_;    // every pasteboard access of this manager
    std::unique_ptr<MacPaster> paster_;  // created at the first paste
};

// The ClipboardBackend adapter over a PasteboardManager.
class MacClipboard : public ManagedClipboard {
public:
    explicit MacClipboard(MacBridgePtr bridge);
};

}  // namespace loquanta::platform::macos
