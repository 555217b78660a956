#pragma once
// Format-aware clipboard.

#include "platform/clipboard_snapshot.hpp"

#include <string>

namespace loquanta::platform {

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    // Only the formats whose data is present now; an empty map when nothing can be read.
    virtual ClipboardSnapshot snapshot() = 0;
    // Writes the snapshot back as concrete data.
    virtual void restore(const ClipboardSnapshot& snap) = 0;
    // Replaces the clipboard with the text.
    virtual void set_text(const std::string& text) = 0;
};

}  // namespace loquanta::platform
