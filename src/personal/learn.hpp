#pragma once
// Learning from the user's edits of a transcript: deterministic correction
// rules ("corrections.json") applied before every paste, and a personal
// vocabulary ("personal_vocab.json") whose strongest terms bias recognition
// as hot-words and as a sentence appended to the initial prompt.
//
// Every function is best-effort: none throws, a failure yields the documented
// empty or unchanged result and a debug line on "parlino.learn".
//
// Rule objects: {"from", "to", "case": "force"|"preserve"|"exact",
// "whole_word", "enabled", "hits"}. Vocabulary: {term: {"score", "last"}}.

#include "util/json.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::personal {

using util::Json;

inline constexpr std::size_t _MAX_SPAN_TOKENS = 4;   // longer replaced blocks teach no rule
inline constexpr std::size_t _MAX_FROM_CHARS = 60;   // longer "from" phrases teach no rule
inline constexpr double _VOCAB_BUMP = 3.0;           // score added per learned occurrence
extern const std::array<std::string_view, 32> _STOPWORDS;

struct LearnResult {
    Json corrections = Json::array();  // the rule objects derived from the edit
    std::vector<std::string> terms;    // the vocabulary terms derived from it
};

// Derives rules and terms from (committed, edited) and merges them into the
// stores: a known rule (same lower-cased "from", same "to") gains a hit, a new
// one is appended; each term's score grows by 3.0. Both empty on failure.
LearnResult learn(std::string_view original, std::string_view edited);
// The same derivation without writing anything.
LearnResult derive(std::string_view original, std::string_view edited);

// The stored rules (an array) / vocabulary (an object); empty when missing or unusable.
Json load_corrections();
Json load_vocab();
// Deletes both learned stores ("Clear learned words"); true when neither remains.
bool clear_learned();

// Applies the enabled rules, longest "from" first; the input on failure.
std::string apply_corrections(std::string_view text, const Json& rules);

// Up to `cap` terms, strongest (score, then recency) first; empty on failure.
std::vector<std::string> top_terms(const Json& vocab, std::size_t cap = 24);
// The top terms joined by single spaces ("" when none): the recogniser's hot-words.
std::string build_hotwords(const Json& vocab, std::size_t cap = 32);
std::vector<std::string> build_prompt_terms(const Json& vocab, std::size_t cap = 12);
// base_prompt + " Vocabulary: A, B." (trimmed); the base prompt alone when there
// are no terms; null when that is empty too.
std::optional<std::string> augmented_prompt(const std::optional<std::string>& base_prompt, const Json& vocab,
                                            std::size_t cap = 12);

// Pieces of the derivation, exposed for tests.
std::string _infer_case_mode(std::string_view from, std::string_view to);  // "force", "preserve" or "skip"
std::string _match_case(std::string_view matched, std::string_view to);
std::vector<std::string> _find_terms(std::string_view text);

}  // namespace loquanta::personal
