#pragma once
// The token guard shared by learned corrections and snippets: a phrase is never
// rewritten inside a URL, e-mail address, path, code-like token or number.

#include "util/regex.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace loquanta::personal {

// True when a whitespace-free token must not be rewritten: all digits; holds
// "://", "@" or a backslash; a dot, two or more ASCII letters and then "/" or
// the end; any of _ < > ( ) { } =; an ASCII letter directly next to a digit.
bool _token_is_guarded(std::string_view token);

// The whitespace-delimited token around the match text[start:end] (byte
// offsets): the match extended left and right up to the nearest white space.
std::string _enclosing_token(std::string_view text, std::size_t start, std::size_t end);

// A pattern matching `phrase` literally; with `whole_word`, no word character
// or apostrophe may touch the match on either side. Compiled patterns are
// cached, since the same rules and snippets run on every utterance. Throws
// std::invalid_argument when the phrase cannot be compiled (invalid UTF-8).
std::shared_ptr<const util::Regex> literal_phrase_regex(std::string_view phrase, bool whole_word, bool ignore_case);

// White space as the text helpers count it, as a pattern character class.
extern const char* const SPACE_CLASS;

}  // namespace loquanta::personal
