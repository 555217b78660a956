/*
 * Recognised text passes through clean_transcript, which trims it, hands it to
 * sanitize_paste_text, squeezes blanks, tests the result against the phrase tables and last adds
 * the trailing space. Control characters and line breaks go before the phrase test, so the test
 * sees the text as it would be pasted. An empty result carries a flag that tells a dropped phrase
 * from plain silence. Nothing is kept between calls.
 */
#include "engine/transcript_cleaning.hpp"

#include "util/text.hpp"

namespace loquanta::engine {

// Entries made of punctuation alone normalise to "", so they match a transcript without any word
// character, such as "?!".
const std::array<std::string_view, 11> HALLUCINATION_BLOCKLIST = {
    ". .", "...", "thank you", "thank you.", "please subscribe", "like and subscribe",
    "thanks for watching!", "thank you for watching!", ".", "thanks for watching", "thank you for watching",
};
const std::array<std::string_view, 3> HALLUCINATION_STRONG_SUBSTR = {"subtitles by", "amara.org",
                                                                     "transcription by"};
const std::array<std::string_view, 3> HALLUCINATION_WEAK_SUBSTR = {"subscribe to", "thanks for watching",
                                                                   "thank you for watching"};

namespace {

bool is_word(char32_t cp) { return cp == U'_' || util::is_alnum(cp); }

bool is_removed_control(char32_t cp) {
    return cp <= 0x08 || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) || cp == 0x7F;
}

// Word characters and white space only, trimmed and lower-cased.
std::u32string normalise(std::string_view text) {
    // Filtering runs on code points, not bytes, so a multi-byte letter is kept or dropped whole.
    // Trimming comes after it, because removed punctuation can leave blanks at the ends: "- Thank
    // you." becomes "thank you".
    std::u32string kept;
    for (char32_t cp : util::to_u32(text))
        if (is_word(cp) || util::is_space(cp)) kept.push_back(cp);
    return util::to_u32(util::to_lower(util::strip(util::to_utf8(kept))));
}

// Word characters only.
std::u32string compact(std::u32string_view lower) {
    std::u32string out;
    for (char32_t cp : lower)
        if (is_word(cp)) out.push_back(cp);
    return out;
}

bool is_hallucination(const std::string& text) {
    const std::u32string norm = normalise(text);
    for (std::string_view entry : HALLUCINATION_BLOCKLIST)
        if (norm == normalise(entry)) return true;

    // Punctuation stays in for this search, since "amara.org" needs its dot to match.
    const std::string lower = util::to_lower(text);
    for (std::string_view sub : HALLUCINATION_STRONG_SUBSTR)
        if (lower.find(sub) != std::string::npos) return true;

    const std::u32string whole = compact(util::to_u32(lower));
    for (std::string_view sub : HALLUCINATION_WEAK_SUBSTR) {
        const std::u32string part = compact(util::to_u32(sub));
        if (whole.empty() || part.empty()) continue;
        // Lengths are compared without blanks or punctuation. "thanks for watching" counts 17, so
        // it drops a transcript of up to 28 word characters (0.6 * 28 = 16.8) and spares one of 29
        // (17.4).
        if (whole.find(part) != std::u32string::npos &&
            static_cast<double>(part.size()) >= 0.6 * static_cast<double>(whole.size()))
            return true;
    }
    return false;
}

// Runs of two or more spaces or tabs become one space; a single tab stays.
std::u32string collapse_blanks(std::u32string_view text) {
    std::u32string out;
    // Line breaks end a run, so blanks on either side of one are squeezed separately.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = text[i];
        if (cp == U' ' || cp == U'\t') {
            std::size_t j = i;
            while (j < text.size() && (text[j] == U' ' || text[j] == U'\t')) ++j;
            if (j - i >= 2) out.push_back(U' ');
            else out.push_back(cp);
            i = j;
        } else {
            out.push_back(cp);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string sanitize_paste_text(std::string_view text, bool allow_multiline) {
    const std::u32string in = util::to_u32(text);
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const char32_t cp = in[i];
        if (!allow_multiline && (cp == U'\r' || cp == U'\n')) {
            while (i < in.size() && (in[i] == U'\r' || in[i] == U'\n')) ++i;
            out.push_back(U' ');
            continue;
        }
        if (!is_removed_control(cp)) out.push_back(cp);
        ++i;
    }
    return util::to_utf8(out);
}

CleanResult clean_transcript(std::string_view raw, const core::Config& cfg) {
    std::string text(raw);
    if (cfg.get_bool("strip_whitespace", true)) text = util::strip(text);
    if (text.empty()) return {};

    text = sanitize_paste_text(text, cfg.get_bool("allow_multiline", false));
    // Squeezing follows the removal of control characters, which can bring two blanks together.
    // The ends are stripped again because a removed character or a converted line break may leave
    // a blank there.
    text = util::strip(util::to_utf8(collapse_blanks(util::to_u32(text))));
    if (text.empty()) return {};

    if (cfg.get_bool("filter_hallucinations", true) && is_hallucination(text)) return {"", true};

    if (cfg.get_bool("add_trailing_space", true)) text += ' ';
    return {text, false};
}

}  // namespace loquanta::engine
