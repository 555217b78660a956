#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace loquanta::util {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

bool RegexMatch::matched(int group) const {
    if (group < 0 || static_cast<std::size_t>(group) >= spans_.size()) return false;
    return spans_[static_cast<std::size_t>(group)].first != std::string_view::npos;
}

std::string RegexMatch::str(int group) const {
    if (!matched(group)) return {};
    const auto& s = spans_[static_cast<std::size_t>(group)];
    return std::string(text_.substr(s.first, s.second - s.first));
}

Regex::Regex(std::string_view pattern, unsigned flags) : code_(std::make_unique<Code>()) {
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & IgnoreCase) options |= PCRE2_CASELESS;
    if (flags & Multiline) options |= PCRE2_MULTILINE;
    if (flags & DotAll) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                &offset, nullptr);
    if (code_->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument("regular expression error at offset " + std::to_string(offset) + ": " +
                                    reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);  // best effort; matching works without it
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::run(std::string_view text, std::size_t start, unsigned options) const {
    if (start > text.size()) return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options,
                               data, nullptr);
    if (rc < 0) {
        pcre2_match_data_free(data);
        return std::nullopt;
    }
    uint32_t capture_count = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    RegexMatch m;
    m.text_ = text;
    for (uint32_t i = 0; i <= capture_count; ++i) {
        const bool set = static_cast<int>(i) < rc && ovector[2 * i] != PCRE2_UNSET;
        m.spans_.emplace_back(set ? ovector[2 * i] : std::string_view::npos,
                              set ? ovector[2 * i + 1] : std::string_view::npos);
    }
    pcre2_match_data_free(data);
    return m;
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t start) const { return run(text, start, 0); }

std::optional<RegexMatch> Regex::match_at(std::string_view text, std::size_t start) const {
    return run(text, start, PCRE2_ANCHORED);
}

bool Regex::full_match(std::string_view text) const {
    auto m = run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return m.has_value();
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    bool last_was_empty = false;
    while (pos <= text.size()) {
        // After an empty match, a further match may not be empty at the same place.
        auto m = run(text, pos, last_was_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!m) {
            if (!last_was_empty || pos >= text.size()) break;
            // Step over one whole UTF-8 character and try again.
            ++pos;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
            last_was_empty = false;
            continue;
        }
        last_was_empty = m->begin() == m->end();
        pos = m->end();
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace(std::string_view text, const std::function<std::string(const RegexMatch&)>& make,
                           std::size_t max_count) const {
    std::string out;
    std::size_t last = 0;
    std::size_t count = 0;
    for (const auto& m : find_all(text)) {
        if (max_count != 0 && count == max_count) break;
        out.append(text.substr(last, m.begin() - last));
        out += make(m);
        last = m.end();
        ++count;
    }
    out.append(text.substr(last));
    return out;
}

std::string Regex::replace_literal(std::string_view text, std::string_view literal, std::size_t max_count) const {
    return replace(text, [&](const RegexMatch&) { return std::string(literal); }, max_count);
}

std::vector<std::string> Regex::split(std::string_view text) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const auto& m : find_all(text)) {
        out.emplace_back(text.substr(last, m.begin() - last));
        for (int g = 1; g <= m.groups(); ++g) out.push_back(m.str(g));
        last = m.end();
    }
    out.emplace_back(text.substr(last));
    return out;
}

std::string regex_escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           c == '_';
        if (!plain) {
            if (c == '\n') { out += "\\n"; continue; }
            if (c == '\r') { out += "\\r"; continue; }
            if (c == '\t') { out += "\\t"; continue; }
            if (c == '\0') { out += "\\x{0}"; continue; }
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace loquanta::util
