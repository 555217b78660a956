#pragma once
// Unicode-aware text helpers. "Characters" are code points; white space is the
// full Unicode set (tabs, line breaks, U+001C..U+001F, U+0085, U+00A0, the
// U+2000 block, U+3000 ...), never just ASCII blanks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::util {

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Decodes the code point at byte `pos`; returns its length in bytes, or 0 when
// the bytes there are not a valid UTF-8 sequence.
std::size_t decode_utf8_at(std::string_view bytes, std::size_t pos, char32_t& cp);
bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence with U+FFFD so the text can be stored as JSON.
std::string sanitize_utf8(std::string_view bytes);
// UTF-16 text, little-endian, up to its first NUL unit (Windows' Unicode
// clipboard text) as UTF-8; unpaired surrogates and an odd last byte become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
// Number of code points (invalid bytes count one each).
std::size_t char_count(std::string_view utf8);

bool is_space(char32_t cp);
bool is_printable(char32_t cp);  // as a debugging representation decides what to escape
bool is_alnum(char32_t cp);
bool is_alpha(char32_t cp);
bool is_digit(char32_t cp);  // decimal digits of any script

std::string strip(std::string_view text);
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);
// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);
bool is_blank(std::string_view text);  // empty or only white space

// Full Unicode case mappings (one code point may become several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
char32_t to_lower(char32_t cp);  // simple mapping
char32_t to_upper(char32_t cp);  // simple mapping

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace loquanta::util
