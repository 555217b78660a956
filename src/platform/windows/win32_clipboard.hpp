#pragma once
// The Win32 clipboard operations of the Windows clipboard manager: snapshot
// every format that lives in global memory, set Unicode text, restore, clear.
// Every operation opens and closes the clipboard itself (25 attempts, 20 ms
// apart, while another program holds it) and holds a re-entrant lock.
//
// The clipboard is opened for a message-only window of our own, pumped on its
// own thread: SetClipboardData fails on Windows when the clipboard was opened
// without an owner, and an owner must answer the messages other programs
// send it when they take the clipboard over.

#include "platform/clipboard_snapshot.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace loquanta::platform::windows {

class Win32Clipboard {
public:
    Win32Clipboard();
    ~Win32Clipboard();
    Win32Clipboard(const Win32Clipboard&) = delete;
    Win32Clipboard& operator=(const Win32Clipboard&) = delete;

    // Format id (decimal text) -> the whole global-memory block, with the
    // clipboard's own order of the ids recorded (record_snapshot_order);
    // empty when the clipboard cannot be opened.
    ClipboardSnapshot save();
    // False when the clipboard could not be opened or the text not stored.
    bool set_text(const std::string& text);
    // Empties the clipboard, then writes every entry back in the saved order
    // (a text value as CF_UNICODETEXT); entries that fail are skipped.
    void restore(const ClipboardSnapshot& snapshot);
    void clear();

    // Whether a format is kept in a snapshot, given whether CF_UNICODETEXT is present.
    static bool keeps_format(unsigned format, bool unicode_text_present);

private:
    class OwnerWindow;
    std::recursive_mutex mutex_;
    std::unique_ptr<OwnerWindow> owner_;
};

}  // namespace loquanta::platform::windows
