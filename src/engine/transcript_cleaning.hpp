#pragma once
// Turning the recogniser's raw text into what gets pasted: white space and
// control characters tidied, and the phrases Whisper invents on silence or
// noise ("Thank you.", subtitle credits) dropped.

#include "core/config.hpp"

#include <array>
#include <string>
#include <string_view>

namespace loquanta::engine {

// Whole transcripts that are dropped (compared after normalising punctuation and case).
extern const std::array<std::string_view, 11> HALLUCINATION_BLOCKLIST;
// Any occurrence (lower-case) drops the transcript.
extern const std::array<std::string_view, 3> HALLUCINATION_STRONG_SUBSTR;
// Drops the transcript only when the phrase makes up most of it.
extern const std::array<std::string_view, 3> HALLUCINATION_WEAK_SUBSTR;

struct CleanResult {
    std::string text;       // "" when nothing is left
    bool filtered = false;  // a real transcript was dropped as a hallucination

    bool operator==(const CleanResult&) const = default;
};

// Cleans a raw transcript following `strip_whitespace`, `allow_multiline`,
// `filter_hallucinations` and `add_trailing_space`.
CleanResult clean_transcript(std::string_view raw, const core::Config& cfg);

// The two steps of cleaning that any text bound for the clipboard needs:
// line breaks become one space each run unless `allow_multiline`, and the C0
// control characters other than tab, line feed and carriage return (and DEL)
// are removed.
std::string sanitize_paste_text(std::string_view text, bool allow_multiline);

}  // namespace loquanta::engine
