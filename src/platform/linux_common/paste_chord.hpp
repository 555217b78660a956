#pragma once
// The paste chord as the Linux pasters read it: "+"-separated tokens such as
// "ctrl+v" or "shift+insert", modifiers first, then the key they modify.

#include "platform/paster.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::linux_common {

inline constexpr std::string_view DEFAULT_PASTE_CHORD = "ctrl+v";

// Trimmed and lower-cased; the default chord when nothing is left.
std::string normalise_chord(std::string_view chord);
// The chord's tokens, each trimmed; empty pieces are dropped.
std::vector<std::string> chord_tokens(std::string_view chord);
// "ctrl", "control", "shift", "alt", "super", "win" or "meta".
bool is_chord_modifier(std::string_view token);
// The first token that is not a modifier; "v" when every token is one.
std::string chord_main_key(const std::vector<std::string>& tokens);

// A paster that keeps its chord, initially "ctrl+v".
class ChordPaster : public Paster {
public:
    void set_chord(const std::string& chord) override { chord_ = normalise_chord(chord); }
    const std::string& chord() const { return chord_; }

private:
    std::string chord_{DEFAULT_PASTE_CHORD};
};

}  // namespace loquanta::platform::linux_common
