#pragma once
// Text transformations of the AI service that need no model: the rule-based
// "light" clean-up of a transcript and the tidying of every model reply.

#include <string>
#include <string_view>

namespace loquanta::ai {

// Offline clean-up: drops filler words (um, uh, er, erm, ah, hmm, mm and their
// stretched forms, as whole words), doubled commas, runs of blanks and blanks
// before punctuation, and capitalises sentence starts and the first letter.
// Trailing white space is kept exactly. Never fails: on any internal error the
// input comes back unchanged.
std::string cleanup_light_rulebased(std::string_view text);

// Tidies a model reply: trims it, unwraps a ``` code fence (dropping a
// language tag line such as "text") and one pair of matching quotation marks.
std::string clean_reply(std::string_view reply);

}  // namespace loquanta::ai
