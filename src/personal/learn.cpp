#include "personal/learn.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "personal/json_store.hpp"
#include "personal/token_guard.hpp"
#include "util/pyformat.hpp"
#include "util/regex.hpp"
#include "util/sequence_matcher.hpp"
#include "util/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace loquanta::personal {

namespace fs = std::filesystem;

const std::array<std::string_view, 32> _STOPWORDS = {
    "a",  "i",  "an", "as", "at",  "be",  "do",  "he",  "if",  "in",  "is",   "it",   "me",   "my",   "no",   "of",
    "ok", "on", "or", "so", "to",  "we",  "and", "but", "for", "she", "the", "yes", "you", "that", "they", "this"};

namespace {

const core::Logger& log() {
    static const core::Logger logger = core::get_logger("parlino.learn");
    return logger;
}

// A run of capitalised words: an ASCII capital, then word characters, apostrophes or hyphens.
const util::Regex& cap_run_re() {
    static const util::Regex re = [] {
        const std::string word = "[A-Z][\\w'-]*";
        return util::Regex("\\b(" + word + "(?:" + std::string(SPACE_CLASS) + "+" + word + ")*)\\b");
    }();
    return re;
}

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Letter case as the Unicode categories give it.
enum class CharCase { None, Upper, Lower, Title };

CharCase char_case(char32_t cp) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: return CharCase::Upper;
        case UTF8PROC_CATEGORY_LL: return CharCase::Lower;
        case UTF8PROC_CATEGORY_LT: return CharCase::Title;
        default: return CharCase::None;
    }
}

// At least one cased character, and all of them upper case (or, for
// `want_upper` false, lower case); a title-case letter fails both.
bool all_cased_are(std::u32string_view text, bool want_upper) {
    bool cased = false;
    for (char32_t cp : text) {
        const CharCase c = char_case(cp);
        if (c == CharCase::Title) return false;
        if (c == CharCase::Upper) {
            if (!want_upper) return false;
            cased = true;
        } else if (c == CharCase::Lower) {
            if (want_upper) return false;
            cased = true;
        }
    }
    return cased;
}

bool is_word_char(char32_t cp) { return cp == U'_' || util::is_alnum(cp); }

bool has_ascii_capital_after_first(std::string_view text) {
    const std::u32string cps = util::to_u32(text);
    return std::any_of(cps.begin() + (cps.empty() ? 0 : 1), cps.end(),
                       [](char32_t cp) { return cp >= U'A' && cp <= U'Z'; });
}

bool has_space(std::string_view text) {
    for (char32_t cp : util::to_u32(text)) {
        if (util::is_space(cp)) return true;
    }
    return false;
}

// The text without its trailing run of non-word characters.
std::string strip_trailing_nonword(std::string_view text) {
    std::u32string cps = util::to_u32(text);
    while (!cps.empty() && !is_word_char(cps.back())) cps.pop_back();
    return util::to_utf8(cps);
}

std::vector<std::string> dedupe_ignoring_case(const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& t : terms) {
        if (seen.insert(util::to_lower(t)).second) out.push_back(t);
    }
    return out;
}

// A number as a float conversion reads it: numbers, booleans and numeric text;
// anything else is an error.
double as_number(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string text = util::strip(value.get_ref<const std::string&>());
        if (!text.empty()) {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            if (end == text.c_str() + text.size()) return d;
        }
    }
    throw std::invalid_argument("not a number: " + util::py_repr(value));
}

double member_number(const Json& entry, std::string_view key) {
    if (!entry.is_object()) return 0.0;
    const Json* v = util::find_member(entry, key);
    return v ? as_number(*v) : 0.0;
}

// An optional flag: absent means `fallback`.
bool flag(const Json& object, std::string_view key, bool fallback) {
    const Json* v = util::find_member(object, key);
    return v == nullptr ? fallback : json_truthy(*v);
}

// Loads a store for a merge. When the file exists but cannot be used, it is
// moved aside to "<file>.bak" first, so the save that follows never destroys
// what the user wrote by hand. False when even that is impossible.
bool load_for_update(const fs::path& path, bool want_array, Json& out) {
    out = want_array ? Json::array() : Json::object();
    StoreRead read = read_json_store(path);
    if (read.missing) return true;
    if (read.value && (want_array ? read.value->is_array() : read.value->is_object())) {
        out = std::move(*read.value);
        return true;
    }
    log().debug("learn: load %s failed", path.string());
    fs::path backup = path;
    backup += ".bak";
    std::error_code ec;
    fs::rename(path, backup, ec);
    if (ec) {
        log().debug("learn: could not set aside %s (%s); not overwriting it", path.string(), ec.message());
        return false;
    }
    return true;
}

void save_store(const fs::path& path, const Json& value) {
    const std::string error = write_json_store(path, value);
    if (!error.empty()) log().debug("learn: save %s failed", path.string());
}

Json load_store(const fs::path& path, bool want_array) {
    StoreRead read = read_json_store(path);
    if (read.missing) return want_array ? Json::array() : Json::object();
    if (read.value && (want_array ? read.value->is_array() : read.value->is_object())) return std::move(*read.value);
    log().debug("learn: load %s failed", path.string());
    return want_array ? Json::array() : Json::object();
}

std::string apply_one(const std::string& text, const Json& rule) {
    const std::string from = rule["from"].get<std::string>();
    const Json* to_value = util::find_member(rule, "to");
    if (to_value == nullptr || !to_value->is_string()) throw std::invalid_argument("rule without a 'to' text");
    const std::string& to = to_value->get_ref<const std::string&>();
    std::string mode = "force";
    if (const Json* c = util::find_member(rule, "case"); c && c->is_string()) mode = c->get<std::string>();
    const bool whole_word = flag(rule, "whole_word", true);

    const auto regex = literal_phrase_regex(from, whole_word, mode != "exact");
    return regex->replace(text, [&](const util::RegexMatch& m) {
        if (_token_is_guarded(_enclosing_token(text, m.begin(), m.end()))) return m.str();
        if (mode == "preserve") return _match_case(m.str(), to);
        return to;
    });
}

LearnResult derive_unchecked(std::string_view original, std::string_view edited) {
    LearnResult result;
    const std::vector<std::string> a = util::split_whitespace(original);
    const std::vector<std::string> b = util::split_whitespace(edited);
    if (b.empty()) return result;

    std::vector<std::string> terms;
    util::SequenceMatcher matcher(a, b, {}, false);
    for (const auto& op : matcher.get_opcodes()) {
        if (op.tag != util::OpTag::Replace) continue;  // insertions and deletions are ordinary editing
        if (op.i2 - op.i1 > _MAX_SPAN_TOKENS || op.j2 - op.j1 > _MAX_SPAN_TOKENS) continue;
        const std::vector<std::string> from_tokens(a.begin() + static_cast<std::ptrdiff_t>(op.i1),
                                                   a.begin() + static_cast<std::ptrdiff_t>(op.i2));
        const std::string from = util::join(from_tokens, " ");
        const std::string to = util::join(std::vector<std::string>(b.begin() + static_cast<std::ptrdiff_t>(op.j1),
                                                                   b.begin() + static_cast<std::ptrdiff_t>(op.j2)),
                                          " ");
        const std::size_t from_chars = util::char_count(from);
        if (from_chars > _MAX_FROM_CHARS) continue;
        if (from != to && strip_trailing_nonword(from) == strip_trailing_nonword(to)) continue;
        if (std::any_of(from_tokens.begin(), from_tokens.end(),
                        [](const std::string& t) { return _token_is_guarded(t); })) {
            continue;
        }
        if (from_chars == 1) continue;
        const std::string mode = _infer_case_mode(from, to);
        if (mode == "skip") continue;

        Json rule = Json::object();
        rule["from"] = from;
        rule["to"] = to;
        rule["case"] = mode;
        rule["whole_word"] = true;
        rule["enabled"] = true;
        rule["hits"] = 1;
        result.corrections.push_back(std::move(rule));
        if (mode == "force") {
            for (auto& t : _find_terms(to)) terms.push_back(std::move(t));
        }
    }

    std::unordered_set<std::string> known;
    for (const auto& t : _find_terms(original)) known.insert(util::to_lower(t));
    for (auto& t : _find_terms(edited)) {
        if (!known.count(util::to_lower(t))) terms.push_back(std::move(t));
    }
    result.terms = dedupe_ignoring_case(terms);
    return result;
}

}  // namespace

std::string _infer_case_mode(std::string_view from_text, std::string_view to_text) {
    const std::string from = util::strip(from_text);
    const std::string to = util::strip(to_text);
    if (from.empty() || to.empty()) return "skip";
    // Capitals inside the word: a brand, an acronym or a multi-word name.
    if (has_ascii_capital_after_first(to)) return "force";
    // Only a leading capital gained or lost: a sentence-start artefact.
    if (to != from && util::to_lower(to) == util::to_lower(from)) return "skip";
    return "preserve";
}

std::string _match_case(std::string_view matched, std::string_view to) {
    const std::u32string m = util::to_u32(matched);
    if (m.empty()) return std::string(to);
    if (m.size() > 1 && all_cased_are(m, true)) return util::to_upper(to);
    if (char_case(m[0]) == CharCase::Upper && all_cased_are(std::u32string_view(m).substr(1), false)) {
        const std::u32string t = util::to_u32(to);
        if (t.empty()) return std::string(to);
        return util::to_upper(util::to_utf8(t.substr(0, 1))) + util::to_utf8(t.substr(1));
    }
    if (all_cased_are(m, false)) return util::to_lower(to);
    return std::string(to);
}

std::vector<std::string> _find_terms(std::string_view text) {
    std::vector<std::string> terms;
    for (const auto& m : cap_run_re().find_all(text)) {
        std::string term = util::strip(m.str(1));
        if (util::char_count(term) < 2) continue;
        if (has_space(term) || has_ascii_capital_after_first(term)) {
            terms.push_back(std::move(term));
            continue;
        }
        const std::string lower = util::to_lower(term);
        if (std::find(_STOPWORDS.begin(), _STOPWORDS.end(), lower) != _STOPWORDS.end()) continue;
        // A lone capitalised word counts only in mid-sentence: at the start of
        // the text or of a sentence the capital is just grammar.
        const std::u32string before = util::to_u32(util::rstrip(text.substr(0, m.begin())));
        if (before.empty()) continue;
        const char32_t prev = before.back();
        if (prev == U'.' || prev == U'!' || prev == U'?') continue;
        terms.push_back(std::move(term));
    }
    return terms;
}

LearnResult derive(std::string_view original, std::string_view edited) {
    try {
        return derive_unchecked(original, edited);
    } catch (...) {
        log().debug("learn.derive failed: %s", core::Logger::describe_exception(std::current_exception()));
        return {};
    }
}

LearnResult learn(std::string_view original, std::string_view edited) {
    try {
        LearnResult result = derive_unchecked(original, edited);

        if (!result.corrections.empty()) {
            const fs::path path = core::CORRECTIONS_PATH();
            Json stored;
            if (load_for_update(path, true, stored)) {
                // Index by (lower-cased from, exact to); a later duplicate in the file wins.
                std::map<std::pair<std::string, std::string>, std::size_t> index;
                auto key_of = [](const Json& rule) -> std::optional<std::pair<std::string, std::string>> {
                    if (!rule.is_object()) return std::nullopt;
                    const Json* f = util::find_member(rule, "from");
                    const Json* t = util::find_member(rule, "to");
                    if (!f || !t || !f->is_string() || !t->is_string()) return std::nullopt;
                    return std::make_pair(util::to_lower(f->get<std::string>()), t->get<std::string>());
                };
                for (std::size_t i = 0; i < stored.size(); ++i) {
                    if (auto key = key_of(stored[i])) index[*key] = i;
                }
                for (const auto& rule : result.corrections) {
                    const auto key = *key_of(rule);
                    if (auto it = index.find(key); it != index.end()) {
                        Json& existing = stored[it->second];
                        std::int64_t hits = 1;
                        if (const Json* h = util::find_member(existing, "hits"); h && h->is_number()) {
                            const double d = h->get<double>();
                            if (std::isfinite(d) && std::abs(d) < 1e15) hits = static_cast<std::int64_t>(d);
                        }
                        existing["hits"] = hits + 1;
                    } else {
                        stored.push_back(rule);
                        index[key] = stored.size() - 1;
                    }
                }
                save_store(path, stored);
            }
        }

        if (!result.terms.empty()) {
            const fs::path path = core::PERSONAL_VOCAB_PATH();
            Json vocab;
            if (load_for_update(path, false, vocab)) {
                const double now = now_epoch();
                for (const auto& term : result.terms) {
                    if (term.empty()) continue;
                    auto it = vocab.find(term);
                    if (it != vocab.end() && it->is_object()) {
                        double score = 0.0;
                        try {
                            score = member_number(*it, "score");
                        } catch (const std::exception&) {
                            score = 0.0;  // a hand-edited score that is no number starts afresh
                        }
                        if (!std::isfinite(score)) score = 0.0;
                        (*it)["score"] = score + _VOCAB_BUMP;
                        (*it)["last"] = now;
                    } else {
                        Json entry = Json::object();
                        entry["score"] = _VOCAB_BUMP;
                        entry["last"] = now;
                        vocab[term] = std::move(entry);
                    }
                }
                save_store(path, vocab);
            }
        }
        return result;
    } catch (...) {
        log().debug("learn.learn failed: %s", core::Logger::describe_exception(std::current_exception()));
        return {};
    }
}

Json load_corrections() {
    try {
        return load_store(core::CORRECTIONS_PATH(), true);
    } catch (...) {
        return Json::array();
    }
}

Json load_vocab() {
    try {
        return load_store(core::PERSONAL_VOCAB_PATH(), false);
    } catch (...) {
        return Json::object();
    }
}

bool clear_learned() {
    bool ok = true;
    for (const fs::path& path : {core::CORRECTIONS_PATH(), core::PERSONAL_VOCAB_PATH()}) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec || fs::exists(path, ec)) {
            log().debug("learn: could not delete %s", path.string());
            ok = false;
        }
    }
    return ok;
}

std::string apply_corrections(std::string_view text, const Json& rules) {
    if (text.empty() || !rules.is_array() || rules.empty()) return std::string(text);
    try {
        std::vector<const Json*> active;
        for (const auto& rule : rules) {
            if (!rule.is_object() || !flag(rule, "enabled", true)) continue;
            const Json* from = util::find_member(rule, "from");
            if (from == nullptr || !from->is_string() || from->get_ref<const std::string&>().empty()) continue;
            active.push_back(&rule);
        }
        // Longest phrase first, so it wins over a shorter one inside it.
        std::stable_sort(active.begin(), active.end(), [](const Json* x, const Json* y) {
            return util::char_count((*x)["from"].get_ref<const std::string&>()) >
                   util::char_count((*y)["from"].get_ref<const std::string&>());
        });
        std::string out(text);
        for (const Json* rule : active) {
            try {
                out = apply_one(out, *rule);
            } catch (...) {
                log().debug("learn._apply_one failed for %r", *rule);
            }
        }
        return out;
    } catch (...) {
        log().debug("learn.apply_corrections failed");
        return std::string(text);
    }
}

std::vector<std::string> top_terms(const Json& vocab, std::size_t cap) {
    try {
        if (!vocab.is_object()) return {};
        struct Entry {
            const std::string* term;
            double score;
            double last;
        };
        std::vector<Entry> entries;
        for (auto it = vocab.begin(); it != vocab.end(); ++it) {
            // NaN would break the ordering: it sorts below every number.
            auto key = [](double d) { return std::isnan(d) ? -std::numeric_limits<double>::infinity() : d; };
            entries.push_back({&it.key(), key(member_number(it.value(), "score")),
                               key(member_number(it.value(), "last"))});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
            if (x.score != y.score) return x.score > y.score;
            return x.last > y.last;
        });
        std::vector<std::string> out;
        for (std::size_t i = 0; i < entries.size() && i < cap; ++i) out.push_back(*entries[i].term);
        return out;
    } catch (...) {
        log().debug("learn.top_terms failed");
        return {};
    }
}

std::string build_hotwords(const Json& vocab, std::size_t cap) { return util::join(top_terms(vocab, cap), " "); }

std::vector<std::string> build_prompt_terms(const Json& vocab, std::size_t cap) { return top_terms(vocab, cap); }

std::optional<std::string> augmented_prompt(const std::optional<std::string>& base_prompt, const Json& vocab,
                                            std::size_t cap) {
    auto plain = [&]() -> std::optional<std::string> {
        if (!base_prompt || base_prompt->empty()) return std::nullopt;
        return base_prompt;
    };
    try {
        const std::vector<std::string> terms = build_prompt_terms(vocab, cap);
        if (terms.empty()) return plain();
        return util::strip(base_prompt.value_or("") + " Vocabulary: " + util::join(terms, ", ") + ".");
    } catch (...) {
        return plain();
    }
}

}  // namespace loquanta::personal
