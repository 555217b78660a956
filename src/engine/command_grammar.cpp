/*
 * Turns a recognised utterance into a key action in stages. parse_command normalises the text,
 * strips the command word and up to three filler words, and hands the rest to interpret, which
 * tries whole phrases, modifier combinations, function keys and finally loose keyword rules, where
 * the order decides between overlapping matches. The word tables are function-local statics, built
 * on first use and only read afterwards. The resulting spec and count are what describe formats
 * and execute_command presses.
 */
#include "engine/command_grammar.hpp"

#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

namespace loquanta::engine {

namespace {

using Words = std::vector<std::string>;

// Number words.
const std::map<std::string, int, std::less<>>& ONES() {
    // "to", "too" and "for" stand in for the numbers they sound like, so "backspace to" presses
    // twice. "a" and "an" are worth 1 here, but extract_number passes over them unless they follow
    // a tens word.
    static const std::map<std::string, int, std::less<>> m = {
        {"zero", 0},     {"a", 1},         {"an", 1},       {"one", 1},       {"two", 2},       {"to", 2},
        {"too", 2},      {"three", 3},     {"four", 4},     {"for", 4},       {"five", 5},      {"six", 6},
        {"seven", 7},    {"eight", 8},     {"nine", 9},     {"ten", 10},      {"eleven", 11},   {"twelve", 12},
        {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18},
        {"nineteen", 19},
    };
    return m;
}

const std::map<std::string, int, std::less<>>& TENS() {
    static const std::map<std::string, int, std::less<>> m = {
        {"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50},
        {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
    };
    return m;
}

// Exact phrases, each pressed once.
const std::map<std::string, std::string, std::less<>>& EXACT() {
    // The table is written by key and turned round into phrase -> spec. Phrases must be in the
    // form normalize_command_text produces (lower case, single spaces, no punctuation), or the
    // lookup in interpret can't match them. If a phrase is listed twice, emplace keeps the first
    // row.
    static const std::map<std::string, std::string, std::less<>> m = [] {
        struct Row {
            const char* spec;
            std::vector<const char*> phrases;
        };
        const Row table[] = {
            {"ctrl+a", {"select all", "select everything"}},
            {"ctrl+c", {"copy", "copy that", "stop the command"}},
            {"ctrl+v", {"paste", "paste that"}},
            {"ctrl+x", {"cut", "cut that"}},
            {"ctrl+z", {"undo", "undo that"}},
            {"ctrl+y", {"redo"}},
            {"delete",
             {"delete", "delete that", "delete selection", "delete the selection", "delete selected text",
              "delete the selected text", "remove selection", "remove the selection", "remove the selected text",
              "clear selection", "forward delete"}},
            {"backspace",
             {"backspace", "back space", "delete that character", "delete last character",
              "delete the last character", "delete a character"}},
            {"ctrl+backspace", {"delete word", "delete the last word", "delete last word"}},
            {"enter",
             {"enter", "press enter", "hit enter", "new line", "newline", "return", "run it", "run that",
              "run the command", "execute", "submit"}},
            {"tab", {"tab", "press tab"}},
            {"space", {"space", "press space"}},
            {"escape", {"escape", "press escape", "cancel", "cancel that"}},
            {"up", {"go up", "move up", "previous command"}},
            {"down", {"go down", "move down", "next command"}},
            {"left", {"go left", "move left"}},
            {"right", {"go right", "move right"}},
            {"page_up", {"page up"}},
            {"page_down", {"page down"}},
            // "select line" presses Home only; nothing is selected.
            {"home", {"go to the beginning", "go to start", "beginning of line", "select line"}},
            {"end", {"go to the end", "go to end", "end of line"}},
            {"shift+end", {"select to end"}},
            {"shift+home", {"select to start"}},
        };
        std::map<std::string, std::string, std::less<>> out;
        for (const Row& row : table)
            for (const char* p : row.phrases) out.emplace(p, row.spec);
        return out;
    }();
    return m;
}

const std::map<std::string, std::string, std::less<>>& MODS() {
    // Several spoken names share one spec name, which lets parse_modifier_combo drop repeats.
    // "command c" becomes "win+c", not a copy.
    static const std::map<std::string, std::string, std::less<>> m = {
        {"control", "ctrl"}, {"ctrl", "ctrl"},   {"shift", "shift"},  {"alt", "alt"},   {"option", "alt"},
        {"command", "win"},  {"windows", "win"}, {"win", "win"},      {"super", "win"},
    };
    return m;
}

const std::map<std::string, std::string, std::less<>>& KEY_TOKENS() {
    // Consulted just for the last word of a modifier combination, as in "control shift escape"; a
    // key spoken without modifiers is resolved by the phrases and keyword rules.
    static const std::map<std::string, std::string, std::less<>> m = {
        {"enter", "enter"}, {"return", "enter"}, {"delete", "delete"}, {"backspace", "backspace"},
        {"space", "space"}, {"tab", "tab"},      {"escape", "escape"}, {"esc", "escape"},
        {"home", "home"},   {"end", "end"},      {"up", "up"},         {"down", "down"},
        {"left", "left"},   {"right", "right"},  {"insert", "insert"},
    };
    return m;
}

const std::set<std::string, std::less<>>& LEADING_FILLERS() {
    // Dropped from the front of the utterance only, so "the" or "key" later in the text still
    // reaches interpret.
    static const std::set<std::string, std::less<>> s = {"hit", "press", "key", "do", "the", "a", "an", "please", "just"};
    return s;
}

// Words that may follow "word(s)" or "return" in a key command; anything else
// there is the text the user wants worked on.
const std::set<std::string, std::less<>>& KEY_TAIL_WORDS() {
    static const std::set<std::string, std::less<>> s = {
        "please", "now",  "again", "back", "backward", "backwards", "before", "behind", "left",
        "times",  "time", "once",  "twice", "key",     "button",    "thanks",
    };
    return s;
}

bool is_digits(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digit strings of any length, saturating far above any sane count.
long long digits_value(std::string_view w) {
    long long v = 0;
    for (char c : w) {
        // v is at most 1,000,000,000 before each step, so the product stays near ten billion and
        // fits a long long however many digits follow.
        v = v * 10 + (c - '0');
        if (v > 1'000'000'000LL) return 1'000'000'000LL;
    }
    return v;
}

bool is_count_word(std::string_view w) {
    // Unlike extract_number, this accepts "a" and "an" on their own.
    return is_digits(w) || ONES().count(w) != 0 || TENS().count(w) != 0;
}

// "f" with one or two digits worth 1..24: the function key's name.
std::optional<std::string> function_key(std::string_view w) {
    if (w.size() < 2 || w.size() > 3 || w[0] != 'f' || !is_digits(w.substr(1))) return std::nullopt;
    const long long n = digits_value(w.substr(1));
    if (n < 1 || n > 24) return std::nullopt;
    // Rebuilt from the number rather than copied, so "f05" yields "f5"; "f25" and "f0" are refused
    // above.
    return "f" + std::to_string(n);
}

KeyAction action(std::string spec, long long count = 1) {
    KeyAction a;
    a.spec = std::move(spec);
    // Clamped while still a long long: a saturated count is cut to MAX_KEY_REPEAT before it is
    // narrowed to int, and zero becomes 1.
    a.count = static_cast<int>(std::clamp<long long>(count, 1, MAX_KEY_REPEAT));
    return a;
}

// Reads one or more modifiers followed by exactly one key: "control shift t" gives "ctrl+shift+t".
// Modifiers keep their spoken order.
std::optional<KeyAction> parse_modifier_combo(const Words& words) {
    if (words.size() < 2 || MODS().count(words[0]) == 0) return std::nullopt;
    std::vector<std::string> mods;
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        auto it = MODS().find(words[i]);
        if (it == MODS().end()) break;
        // Compares the mapped names, so "control ctrl c" holds ctrl once and gives "ctrl+c".
        if (std::find(mods.begin(), mods.end(), it->second) == mods.end()) mods.push_back(it->second);
    }
    // Also guards words[i] below: with modifiers only, i equals the size and nothing is left to
    // press. Extra words, as in "control c please", leave the utterance to the later stages.
    if (words.size() - i != 1) return std::nullopt;
    const std::string& last = words[i];
    std::string key;
    if (auto it = KEY_TOKENS().find(last); it != KEY_TOKENS().end()) key = it->second;
    else if (last.size() == 1) key = last;  // a letter or digit (normalised text holds nothing else)
    else if (auto f = function_key(last)) key = *f;
    else return std::nullopt;
    mods.push_back(key);
    return action(util::join(mods, "+"));
}

// "remove the word dog": a deletion that names the word to remove is an
// instruction for the AI edit, not Ctrl+Backspace (or Delete, which would
// erase the whole selection).
bool names_a_word_to_delete(const Words& words, const std::set<std::string, std::less<>>& w) {
    if (!w.count("delete") && !w.count("remove")) return false;
    // Looks at the word right after "word" or "words". In "remove the word dog" that is "dog", so
    // the utterance is not a key command; in "delete 3 words back" it is "back", a tail word, so
    // it stays one. A final "word" has no successor and names nothing.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "word" && words[i] != "words") continue;
        const std::string& next = words[i + 1];
        if (!KEY_TAIL_WORDS().count(next) && !is_count_word(next)) return true;
    }
    return false;
}

// "return only the first line", "make it return true": "return" as a verb
// with an object is an instruction; pressing Enter would replace the selection.
bool return_used_as_verb(const Words& words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "return" && !KEY_TAIL_WORDS().count(words[i + 1])) return true;
    return false;
}

// Expects normalised, non-empty text with the command word and leading fillers already removed.
// The stages run from strict to tolerant, and the first one that matches decides.
std::optional<KeyAction> interpret(const std::string& text) {
    if (auto it = EXACT().find(text); it != EXACT().end()) return action(it->second);

    const Words words = util::split_whitespace(text);
    if (auto combo = parse_modifier_combo(words)) return combo;
    if (auto f = function_key(text)) return action(*f);

    // As a set the words lose their order and repeats, so the rules below match them anywhere in
    // the utterance. Word order matters only to extract_number and the two checks that take the
    // list.
    const std::set<std::string, std::less<>> w(words.begin(), words.end());
    auto has = [&](std::initializer_list<const char*> any) {
        for (const char* x : any)
            if (w.count(x)) return true;
        return false;
    };
    const long long n = extract_number(words).value_or(0);  // zero counts as no count
    const long long n_or_1 = n > 0 ? n : 1;

    // Has to run before the keyword rules, which would otherwise answer "remove the word dog" with
    // ctrl+backspace and "return only the first line" with enter.
    if (names_a_word_to_delete(words, w) || return_used_as_verb(words)) return std::nullopt;

    if (has({"select"}) && has({"all", "everything"})) return action("ctrl+a");
    if (has({"copy"})) return action("ctrl+c");
    if (has({"paste"})) return action("ctrl+v");
    if (has({"undo"})) return action("ctrl+z");
    if (has({"redo"})) return action("ctrl+y");
    if (has({"cut"})) return action("ctrl+x");
    // Stands before the plain "delete" rule, which would swallow it: "delete 3 words" gives
    // ctrl+backspace three times.
    if (has({"delete", "remove"}) && has({"word", "words"})) return action("ctrl+backspace", n_or_1);
    if (has({"delete", "remove", "clear"}) && has({"selection", "selected", "highlighted"})) return action("delete");
    if (has({"backspace"}) || (has({"back"}) && has({"space"}))) return action("backspace", n_or_1);
    // Needs a count: "delete 5 characters" is backspace five times, while "delete characters"
    // drops to the next rule and presses delete once.
    if (has({"delete"}) && n > 0 && has({"character", "characters", "char", "chars", "letter", "letters", "space", "spaces"}))
        return action("backspace", n);
    // "remove" is left out on purpose of this catch-all: without a word or selection beside it,
    // "remove" alone leads to no deletion key.
    if (has({"delete", "forward"})) return action("delete");
    if (has({"enter", "return", "newline", "submit", "execute", "run"}) || (has({"new"}) && has({"line"})))
        return action("enter");
    if (has({"tab"})) return action("tab");
    if (has({"escape", "cancel"})) return action("escape");
    // Comes after the backspace rule, so "back" and "space" heard as two words are not taken for
    // the space bar.
    if (has({"space", "spacebar"})) return action("space");
    // A direction word is too common to count alone, so it needs a movement word or a number:
    // "left 3" gives left three times, a bare "left" matches nothing here.
    for (const char* dir : {"left", "right", "up", "down"})
        if (w.count(dir) && (has({"go", "move", "arrow"}) || n > 0)) return action(dir, n_or_1);
    if (has({"home", "beginning"})) return action("home");
    if (has({"end"})) return action("end");
    return std::nullopt;
}

}  // namespace

std::string normalize_command_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    // A space is written only when another kept character follows, which collapses runs and leaves
    // none at either end: "Ctrl-A, please!" becomes "ctrl a please". Letters outside a-z also act
    // as separators.
    for (char32_t cp : util::to_u32(util::to_lower(text))) {
        if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) {
            if (pending_space && !out.empty()) out.push_back(' ');
            pending_space = false;
            out.push_back(static_cast<char>(cp));
        } else {
            pending_space = true;
        }
    }
    return out;
}

// Scans from the left and returns at the first word that has a value; later numbers are ignored.
std::optional<long long> extract_number(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const auto tens = TENS().find(word);
        // Looks one word ahead so that "twenty one" is 20 + 1 = 21. When no ones word follows, as
        // in "forty times", the checks below find nothing and the last one returns 40.
        if (tens != TENS().end() && i + 1 < words.size()) {
            if (auto ones = ONES().find(words[i + 1]); ones != ONES().end()) return tens->second + ones->second;
        }
        if (is_digits(word)) return digits_value(word);
        // Skipped so that an article doesn't hide a real count further on: "a 5" yields 5.
        if (word != "a" && word != "an") {
            if (auto ones = ONES().find(word); ones != ONES().end()) return ones->second;
        }
        if (tens != TENS().end()) return tens->second;
    }
    return std::nullopt;
}

std::optional<KeyAction> parse_command(std::string_view text, std::string_view command_word,
                                       bool require_command_word) {
    std::string t = normalize_command_text(text);
    if (t.empty()) return std::nullopt;

    const std::string cw = util::strip(util::to_lower(command_word));
    bool heard = false;
    // The command word must end at a space or at the end of the text: "computer copy" leaves
    // "copy", "computers copy" doesn't match. The size comparison comes first so that the index
    // stays in range.
    if (!cw.empty() && t.starts_with(cw) && (t.size() == cw.size() || t[cw.size()] == ' ')) {
        t = util::lstrip(std::string_view(t).substr(cw.size()));
        heard = true;
    }
    if (require_command_word && !heard) return std::nullopt;
    if (t.empty()) return std::nullopt;

    // A filler goes only if a space follows it, so the last word is never removed. "please hit the
    // backspace" uses up all three rounds and leaves "backspace".
    for (int i = 0; i < 3; ++i) {
        const auto sp = t.find(' ');
        if (sp == std::string::npos || !LEADING_FILLERS().count(std::string_view(t).substr(0, sp))) break;
        t = util::strip(std::string_view(t).substr(sp + 1));
    }
    if (t.empty()) return std::nullopt;
    return interpret(t);
}

std::string describe(const std::optional<KeyAction>& action) {
    if (!action || action->type != "keys") return "?";
    if (action->count == 1) return action->spec;
    return util::pyformat("%s x%d", action->spec, action->count);
}

bool execute_command(const std::optional<KeyAction>& action, platform::Typer* typer) {
    if (!action || typer == nullptr) return false;
    if (action->type != "keys") return false;
    // Clamped again because a KeyAction is a plain struct that callers can fill in without going
    // through action().
    typer->press_keys(action->spec, std::clamp(action->count, 1, MAX_KEY_REPEAT));
    return true;
}

}  // namespace loquanta::engine
