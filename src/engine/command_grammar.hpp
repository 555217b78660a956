#pragma once
// The spoken command grammar: decides whether a recognised utterance is an
// editing command ("select all", "backspace five", "control shift t") and
// turns it into a key action that the platform Typer presses. Deterministic
// and stateless; safe to call from any thread.
//
// Exact phrases are looked up first, then modifier combinations and function
// keys, then a tolerant keyword stage so that variants such as "hit the
// backspace button 8 times" still resolve. An utterance that names text to
// work on ("remove the word dog", "return only the first line") is left for
// the AI edit instead of being taken for a key.

#include "platform/typer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::engine {

// Most presses one spoken command may ask for: "backspace 99999" must not
// hold the user's input hostage for minutes.
inline constexpr int MAX_KEY_REPEAT = 100;

// {type "keys", spec such as "ctrl+backspace", count >= 1}.
struct KeyAction {
    std::string type = "keys";
    std::string spec;
    int count = 1;

    bool operator==(const KeyAction&) const = default;
};

// The action an utterance asks for, or nothing. With `require_command_word`
// only utterances that begin with `command_word` (a whole word) count;
// without it the command word is optional and stripped when present.
std::optional<KeyAction> parse_command(std::string_view text, std::string_view command_word = "computer",
                                       bool require_command_word = true);

// Short text for logs and the dashboard: "backspace", "backspace x5", or "?".
std::string describe(const std::optional<KeyAction>& action);

// Presses the action through `typer` (count clamped to 1..MAX_KEY_REPEAT).
// False when there is no action, no Typer (a platform without one) or the
// action is not of type "keys". Exceptions from the Typer propagate.
bool execute_command(const std::optional<KeyAction>& action, platform::Typer* typer);

// Lower-case, every character other than a-z and 0-9 a space, runs of spaces
// collapsed, trimmed.
std::string normalize_command_text(std::string_view text);

// The first count in the words ("twenty one" 21, "5" 5, "two"/"to"/"too" 2,
// "forty" 40; "a" and "an" alone are no count). Digit strings saturate
// instead of overflowing.
std::optional<long long> extract_number(const std::vector<std::string>& words);

}  // namespace loquanta::engine
