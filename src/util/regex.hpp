#pragma once
// Regular expressions on UTF-8 text through PCRE2 with Unicode properties
// (\w, \b, \d and case folding follow Unicode, not ASCII). Compiled patterns
// are immutable and may be shared between threads. Replacement text is never
// interpreted as a template: callers build it themselves.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::util {

class RegexMatch {
public:
    // Byte offsets into the searched text; npos for a group that did not take part.
    std::size_t begin(int group = 0) const { return spans_[static_cast<std::size_t>(group)].first; }
    std::size_t end(int group = 0) const { return spans_[static_cast<std::size_t>(group)].second; }
    bool matched(int group) const;
    std::string str(int group = 0) const;  // "" for a group that did not take part
    int groups() const { return static_cast<int>(spans_.size()) - 1; }

private:
    friend class Regex;
    std::string_view text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
public:
    enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4 };

    // Throws std::invalid_argument naming the pattern's error and offset.
    explicit Regex(std::string_view pattern, unsigned flags = None);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // First match at or after byte `start`.
    std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;
    // A match that starts at `start` (anchored there).
    std::optional<RegexMatch> match_at(std::string_view text, std::size_t start = 0) const;
    bool full_match(std::string_view text) const;
    // Every non-overlapping match, left to right (an empty match right after
    // another match is allowed, as in Python 3.7+).
    std::vector<RegexMatch> find_all(std::string_view text) const;
    // Replaces matches (all when max_count == 0) with what `make` returns.
    std::string replace(std::string_view text, const std::function<std::string(const RegexMatch&)>& make,
                        std::size_t max_count = 0) const;
    // Replaces matches with `literal` exactly as written.
    std::string replace_literal(std::string_view text, std::string_view literal, std::size_t max_count = 0) const;
    std::vector<std::string> split(std::string_view text) const;

private:
    std::optional<RegexMatch> run(std::string_view text, std::size_t start, unsigned options) const;

    struct Code;
    std::unique_ptr<Code> code_;
};

// Escapes every character that has a meaning in a pattern, so the result matches `literal` as written.
std::string regex_escape(std::string_view literal);

}  // namespace loquanta::util
