#include "platform/linux_common/parse_trigger.hpp"

#include "platform/trigger_string.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace loquanta::platform::linux_common {

ParsedTrigger parse_trigger(std::string_view trigger) {
    ParsedTrigger parsed;
    const std::string trimmed = trimmed_form(trigger);
    if (trimmed.empty()) {
        parsed.kind = "invalid";
        parsed.reason = "empty trigger";
        return parsed;
    }
    const std::string flat = flat_form(trigger);
    if (flat == "mouse:left+right" || flat == "mouse:right+left") {
        parsed.kind = "chord";
        return parsed;
    }
    if (is_mouse_trigger(trigger)) {
        const std::string name = mouse_button_name(trigger);
        if (name == "middle" || name == "x1" || name == "x2") {
            parsed.kind = "mouse";
            parsed.button = name;
        } else {
            parsed.kind = "invalid";
            parsed.reason = util::pyformat("unsupported mouse button %r (use middle/x1/x2 or left+right)", name);
        }
        return parsed;
    }
    std::size_t start = 0;
    bool empty_piece = false;
    std::string repeated;
    while (start <= trimmed.size()) {
        const auto plus = trimmed.find('+', start);
        const std::string piece = util::to_lower(util::strip(
            std::string_view(trimmed).substr(start, plus == std::string::npos ? std::string::npos : plus - start)));
        if (piece.empty()) {
            if (plus != std::string::npos) empty_piece = true;
        } else {
            if (repeated.empty() && std::find(parsed.keys.begin(), parsed.keys.end(), piece) != parsed.keys.end())
                repeated = piece;
            parsed.keys.push_back(piece);
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    if (parsed.keys.empty()) {
        parsed.kind = "invalid";
        parsed.reason = "no keys";
    } else if (trimmed.back() == '+') {
        // "ctrl+alt+" lacks the key the user meant to type; arming ctrl+alt
        // instead would fire on every key pressed with those modifiers.
        parsed.kind = "invalid";
        parsed.reason = util::pyformat("no key after %r", parsed.keys.back() + "+");
        parsed.keys.clear();
    } else if (empty_piece) {
        // "+space" or "ctrl++space": a key is missing where the user typed
        // one; arming what is left ("space", "ctrl+space") would fire on
        // keys the user never chose.
        parsed.kind = "invalid";
        parsed.reason = util::pyformat("empty key in %r", trimmed);
        parsed.keys.clear();
    } else if (!repeated.empty()) {
        // "ctrl+ctrl+ctrl" would arm bare Ctrl, so that Ctrl+C dictates.
        parsed.kind = "invalid";
        parsed.reason = util::pyformat("key %r repeated", repeated);
        parsed.keys.clear();
    } else {
        parsed.kind = "keyboard";
    }
    return parsed;
}

}  // namespace loquanta::platform::linux_common
