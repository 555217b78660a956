#pragma once
// The text forms of clipboard snapshots that are not UTF-8.

#include "platform/clipboard_snapshot.hpp"

#include <string>

namespace loquanta::platform {

// Windows' CF_UNICODETEXT block (UTF-16, little-endian, ending at its first
// NUL unit) as UTF-8. Unpaired surrogates and an odd last byte become U+FFFD.
std::string utf16le_text(const ClipboardBytes& bytes);

}  // namespace loquanta::platform
