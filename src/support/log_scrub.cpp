#include "support/log_scrub.hpp"

#include "core/constants.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

#include <vector>

namespace loquanta::support {

namespace {

constexpr std::string_view kTextRemoved = "[dictated text removed]";
constexpr std::string_view kKeyRemoved = "[key removed]";
constexpr std::string_view kEmailRemoved = "[e-mail removed]";
constexpr std::string_view kFileNameRemoved = "[file name removed]";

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

// Addresses with letters and digits of any script, and hosts without a dot
// ("user@localhost").
const util::Regex& email_shapes() {
    static const util::Regex re("[\\p{L}\\p{N}._%+\\-]+@[\\p{L}\\p{N}](?:[\\p{L}\\p{N}\\-]*[\\p{L}\\p{N}])?"
                                "(?:\\.[\\p{L}\\p{N}](?:[\\p{L}\\p{N}\\-]*[\\p{L}\\p{N}])?)*");
    return re;
}

// The name of an audio or video file after a folder separator or an opening
// quote (it may hold spaces); the folder stays, so the line still says where.
const util::Regex& media_file_names() {
    static const util::Regex re(
        "(?<=[/\\\\'\"])[^/\\\\'\"\\n]+\\.(?:mp3|wav|m4a|m4b|flac|webm|ogg|oga|opus|mp4|m4v|mkv|avi|mov|aac|wma|"
        "aiff?|mpe?g|3gp|flv|wmv)(?=['\"\\s:;,)]|$)",
        util::Regex::IgnoreCase);
    return re;
}

bool ends_path_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return true;
    const char c = text[at];
    return c == '/' || c == '\\' || c == '\'' || c == '"' || c == ' ' || c == '\t' || c == ':' || c == ',' ||
           c == ')';
}

// The home folder at the start of a path becomes "~" (also in the quoted form
// of a Windows path, whose separators are doubled).
std::string replace_home(std::string text, std::string_view home) {
    while (home.size() > 1 && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
    if (home.size() < 2) return text;
    std::vector<std::string> forms = {std::string(home)};
    if (home.find('\\') != std::string_view::npos) forms.push_back(util::replace_all(std::string(home), "\\", "\\\\"));
    for (const std::string& form : forms) {
        for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos;) {
            if (ends_path_at(text, at + form.size())) {
                text.replace(at, form.size(), "~");
                at += 1;
            } else {
                at += form.size();
            }
        }
    }
    return text;
}

}  // namespace

std::string scrub_paths(std::string_view text, std::string_view home) {
    const std::string own_home = home.empty() ? core::home_dir().string() : std::string();
    std::string out = replace_home(std::string(text), home.empty() ? std::string_view(own_home) : home);
    return media_file_names().replace_literal(out, kFileNameRemoved);
}

std::string scrub_log_text(std::string_view text, std::string_view secret, std::string_view home) {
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
    return scrub_paths(out, home);
}

}  // namespace loquanta::support
