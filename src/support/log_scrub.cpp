#include "support/log_scrub.hpp"

#include "util/regex.hpp"
#include "util/text.hpp"

#include <vector>

namespace loquanta::support {

namespace {

constexpr std::string_view kTextRemoved = "[dictated text removed]";
constexpr std::string_view kKeyRemoved = "[key removed]";
constexpr std::string_view kEmailRemoved = "[e-mail removed]";

// Log messages that quote what the user said (in its quoted %r form), or a
// learned rule made of the user's words (the rest of the line).
struct QuotingLine {
    std::string_view marker;
    bool quoted;  // the quoted text follows the marker; otherwise the rest of the line goes
};
constexpr QuotingLine kQuotingLines[] = {
    {"Hallucination filter dropped ", true},
    {"Voice command: ", true},
    {"Command not recognized: ", true},
    {"AI edit: ", true},
    {"Recognized '", true},
    {"learn._apply_one failed for ", false},
    {"snippets._apply_one failed for ", false},
};

// End of the quoted form starting at `open` (a quote), just past its closing
// quote; npos when the line ends first.
std::size_t quoted_end(std::string_view line, std::size_t open) {
    const char q = line[open];
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] == '\\') ++i;
        else if (line[i] == q) return i + 1;
    }
    return std::string_view::npos;
}

std::string scrub_line(std::string_view line) {
    std::string out(line);
    for (const auto& q : kQuotingLines) {
        std::size_t from = 0;
        for (std::size_t at; (at = out.find(q.marker, from)) != std::string::npos;) {
            const std::size_t start = at + q.marker.size();
            from = start;
            if (start >= out.size()) break;
            std::size_t end = std::string::npos;
            if (q.quoted) {
                if (out[start] != '\'' && out[start] != '"') continue;
                end = quoted_end(out, start);
            }
            out.replace(start, end == std::string::npos ? std::string::npos : end - start, kTextRemoved);
            from = start + kTextRemoved.size();
        }
    }
    return out;
}

const util::Regex& key_shapes() {
    static const util::Regex re(
        "\\b(?:sk-(?:ant-|proj-)?[A-Za-z0-9_\\-]{12,}|hf_[A-Za-z0-9]{16,}|gh[pousr]_[A-Za-z0-9]{20,}"
        "|github_pat_[A-Za-z0-9_]{20,}|xox[abprs]-[A-Za-z0-9\\-]{10,}|AIza[0-9A-Za-z_\\-]{30,}|AKIA[0-9A-Z]{16})");
    return re;
}

// "Bearer <token>", "api_key=<value>", "x-api-key: <value>" and the like.
const util::Regex& key_assignments() {
    static const util::Regex re(
        "(\\bbearer\\s+|\\b(?:x-)?api[_\\-]?key[\"']?\\s*[:=]\\s*[\"']?|\\b(?:token|secret|password)[\"']?\\s*[:=]\\s*[\"']?)"
        "[^\\s\"',;]{6,}",
        util::Regex::IgnoreCase);
    return re;
}

const util::Regex& email_shapes() {
    static const util::Regex re("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)*\\.[A-Za-z]{2,}");
    return re;
}

}  // namespace

std::string scrub_log_text(std::string_view text, std::string_view secret) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        out += scrub_line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    const std::string key = util::strip(secret);
    if (key.size() >= 6) out = util::replace_all(std::move(out), key, kKeyRemoved);
    out = key_shapes().replace_literal(out, kKeyRemoved);
    out = key_assignments().replace(out, [](const util::RegexMatch& m) { return m.str(1) + std::string(kKeyRemoved); });
    out = email_shapes().replace_literal(out, kEmailRemoved);
    return out;
}

}  // namespace loquanta::support
