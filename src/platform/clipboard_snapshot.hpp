#pragma once
// A best-effort copy of the clipboard: format key -> content. The key space
// belongs to the platform (Windows format ids written as decimal text, macOS
// type identifiers, X11 TARGET names, Wayland MIME types). Callers only hand
// a snapshot back to the manager that took it, in the same run; it is never
// stored.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace loquanta::platform {

using ClipboardBytes = std::vector<std::uint8_t>;

// Raw bytes, or text (UTF-8) that the restoring platform writes as its text form.
using ClipboardValue = std::variant<ClipboardBytes, std::string>;

using ClipboardSnapshot = std::map<std::string, ClipboardValue>;

}  // namespace loquanta::platform
