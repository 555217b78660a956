#include "personal/snippets.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "personal/json_store.hpp"
#include "personal/token_guard.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <vector>

namespace loquanta::personal {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() {
    static const core::Logger logger = core::get_logger("parlino.snippets");
    return logger;
}

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* v = util::find_member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Enabled when the flag is absent or true in the loose sense (a hand-edited 1 counts).
bool is_enabled(const Json& snippet) {
    const Json* v = util::find_member(snippet, "enabled");
    return v == nullptr || json_truthy(*v);
}

bool is_active(const Json& snippet) {
    if (!snippet.is_object() || !is_enabled(snippet)) return false;
    const std::string* trigger = text_member(snippet, "trigger");
    const std::string* expansion = text_member(snippet, "expansion");
    return trigger && expansion && !trigger->empty() && !expansion->empty();
}

std::string apply_one(const std::string& text, const Json& snippet) {
    const std::string trigger = util::strip(*text_member(snippet, "trigger"));
    const std::string& expansion = *text_member(snippet, "expansion");
    if (trigger.empty() || expansion.empty()) return text;
    const auto regex = literal_phrase_regex(trigger, true, true);
    return regex->replace(text, [&](const util::RegexMatch& m) {
        if (_token_is_guarded(_enclosing_token(text, m.begin(), m.end()))) return m.str();
        return expansion;
    });
}

}  // namespace

Json load_snippets() { return load_snippets(core::SNIPPETS_PATH()); }

Json load_snippets(const fs::path& path) {
    try {
        StoreRead read = read_json_store(path);
        if (read.value && read.value->is_array()) return std::move(*read.value);
        if (!read.missing) log().debug("snippets: load failed");
    } catch (...) {
        log().debug("snippets: load failed");
    }
    return Json::array();
}

bool save_snippets(const Json& snippets) { return save_snippets(core::SNIPPETS_PATH(), snippets); }

bool save_snippets(const fs::path& path, const Json& snippets) {
    try {
        const std::string error = write_json_store(path, snippets.is_array() ? snippets : Json::array());
        if (error.empty()) return true;
        log().debug("snippets: save failed: %s", error);
    } catch (...) {
        log().debug("snippets: save failed");
    }
    return false;
}

std::string apply_snippets(std::string_view text, const Json& snippets) {
    if (text.empty() || !snippets.is_array() || snippets.empty()) return std::string(text);
    try {
        std::vector<const Json*> active;
        for (const auto& s : snippets) {
            if (is_active(s)) active.push_back(&s);
        }
        // Longest trigger (as stored) first: "a.m." is expanded before "a".
        std::stable_sort(active.begin(), active.end(), [](const Json* x, const Json* y) {
            return util::char_count(*text_member(*x, "trigger")) > util::char_count(*text_member(*y, "trigger"));
        });
        std::string out(text);
        for (const Json* s : active) {
            try {
                out = apply_one(out, *s);
            } catch (...) {
                log().debug("snippets._apply_one failed for %r", *s);
            }
        }
        return out;
    } catch (...) {
        return std::string(text);
    }
}

}  // namespace loquanta::personal
