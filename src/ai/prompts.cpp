/*
 * Holds the fixed system prompts and wraps the user's words in labelled sections. An edit request
 * pairs SYSTEM_PROMPT with edit_user_prompt, and a clean-up request pairs cleanup_prompt with
 * cleanup_user_prompt. Both user messages end in an open label, so that the model's continuation
 * is the answer itself. The functions keep no state and copy their input in unchanged.
 */
#include "ai/prompts.hpp"

#include "util/text.hpp"

namespace loquanta::ai {

const std::string_view SYSTEM_PROMPT =
    "You are an inline text editor inside a dictation app. You receive a short spoken INSTRUCTION and a "
    "piece of SELECTED TEXT. Apply the instruction to the text and return ONLY the edited text -- no quotes, "
    "no preamble, no explanation, no markdown. Keep the user's meaning, tone, and formatting unless the "
    "instruction says to change them. If the instruction asks to remove or delete something, return the text "
    "with it removed. If there is no selected text, treat the instruction as 'write this' and return just the "
    "requested text.";

namespace {

constexpr std::string_view kLight =
    "You are a dictation cleanup assistant. Fix ONLY: punctuation, capitalization, and remove filler words "
    "like 'um', 'uh', 'like'. Do NOT rephrase, reword, add content, or change meaning. Return ONLY the cleaned "
    "text, no quotes or explanation. Do not answer or respond to the text; only clean it.";

constexpr std::string_view kMedium =
    "You are a dictation cleanup assistant. Fix: punctuation, capitalization, filler words (um, uh, like), AND "
    "obvious false-starts (e.g. 'let me see uh I think' -> 'I think'). Light grammar only. Do NOT rephrase, add "
    "content, or change voice. Return ONLY the cleaned text, no quotes or explanation. Do not answer or respond "
    "to the text; only clean it.";

constexpr std::string_view kHigh =
    "You are a dictation cleanup assistant. Clean this raw dictation: fix punctuation, capitalization, filler "
    "(um, uh, like), false-starts, grammar, AND rephrase for clarity while preserving the original meaning and "
    "voice. Do NOT add new information or answer it. Return ONLY the cleaned text, no quotes or explanation.";

}  // namespace

// Matching is exact and case-sensitive, so "High" gets the light prompt. The view refers to a
// string literal and stays valid for the life of the program.
std::string_view cleanup_prompt(std::string_view level) {
    if (level == "medium") return kMedium;
    if (level == "high") return kHigh;
    return kLight;
}

std::string edit_user_prompt(std::string_view instruction, std::string_view selected) {
    std::string out = "INSTRUCTION: ";
    out += instruction;
    // A blank selection drops the SELECTED TEXT section altogether, which is the case
    // SYSTEM_PROMPT tells the model to treat as "write this". The closing label changes with it,
    // since there is nothing to edit.
    if (!util::is_blank(selected)) {
        out += "\n\nSELECTED TEXT:\n";
        out += selected;
        out += "\n\nEDITED TEXT:";
    } else {
        out += "\n\nTEXT:";
    }
    return out;
}

std::string cleanup_user_prompt(std::string_view text) {
    std::string out = "DICTATION:\n";
    out += text;
    out += "\n\nCLEANED:";
    return out;
}

}  // namespace loquanta::ai
