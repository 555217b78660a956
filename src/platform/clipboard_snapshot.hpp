#pragma once
// A best-effort copy of the clipboard: format key -> content. The key space
// belongs to the platform (Windows format ids written as decimal text, macOS
// type identifiers, X11 TARGET names, Wayland MIME types). Callers only hand
// a snapshot back to the manager that took it, in the same run; it is never
// stored.

#include <algorithm>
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

// Programs take the first format they understand in the order the clipboard
// lists them (rich text before plain text), while the map sorts its keys.
// Where that order matters (Windows, macOS), a snapshot also records it,
// under a key no platform's format can have, and a restore follows it.
inline const std::string SNAPSHOT_ORDER_KEY;

inline void record_snapshot_order(ClipboardSnapshot& snapshot, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::string order;
    for (const auto& key : keys) order += (order.empty() ? "" : "\n") + key;
    snapshot[SNAPSHOT_ORDER_KEY] = order;
}

// The snapshot's format keys, in the recorded order, then any it does not list.
inline std::vector<std::string> snapshot_keys_in_order(const ClipboardSnapshot& snapshot) {
    std::vector<std::string> keys;
    const auto add = [&](const std::string& key) {
        if (key != SNAPSHOT_ORDER_KEY && snapshot.count(key) != 0 && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    };
    if (const auto it = snapshot.find(SNAPSHOT_ORDER_KEY); it != snapshot.end()) {
        if (const auto* listed = std::get_if<std::string>(&it->second)) {
            std::size_t start = 0;
            while (start <= listed->size()) {
                const auto end = listed->find('\n', start);
                add(listed->substr(start, end == std::string::npos ? std::string::npos : end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    }
    for (const auto& [key, value] : snapshot) add(key);
    return keys;
}

}  // namespace loquanta::platform
