#pragma once
// A trigger string as the Linux listener can match it: the left+right chord,
// one of the mouse buttons middle/x1/x2, or a keyboard combo of tokens.

#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::linux_common {

struct ParsedTrigger {
    std::string kind;               // "chord", "mouse", "keyboard" or "invalid"
    std::string button;             // "mouse": "middle", "x1" or "x2"
    std::vector<std::string> keys;  // "keyboard": lower-cased tokens, in the order written
    std::string reason;             // "invalid": why

    bool operator==(const ParsedTrigger&) const = default;
};

// Empty -> invalid "empty trigger"; "mouse:left+right" in either order -> the
// chord; "mouse:<name>" -> a single button ("x"/"back" read as x1, "forward"
// as x2; anything but middle/x1/x2 is invalid); otherwise the pieces between
// "+", trimmed and lower-cased ("no keys" when none is left; a combo ending in
// "+" lacks its key and is invalid, "no key after 'alt+'"; an empty piece
// elsewhere, "empty key in 'ctrl++a'", and a repeated one, "key 'ctrl'
// repeated", are invalid too).
ParsedTrigger parse_trigger(std::string_view trigger);

}  // namespace loquanta::platform::linux_common
