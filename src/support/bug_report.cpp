#include "support/bug_report.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "support/log_scrub.hpp"
#include "support/url_opener.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/pyformat.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

#ifndef LOQUANTA_BUG_RELAY_URL
#define LOQUANTA_BUG_RELAY_URL "https://formsubmit.co"
#endif

namespace loquanta::support {

const char* const BUG_RELAY_URL = LOQUANTA_BUG_RELAY_URL;

namespace {

using util::Json;

core::Logger log() { return core::get_logger("parlino.bugreport"); }

// The tail of the log file is all we read of it.
constexpr std::streamoff kTailBytes = 256 * 1024;

std::string app_version() {
    const std::string v = util::strip(core::APP_VERSION);
    return v.empty() ? "?" : v;
}

std::string os_description() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return util::strip(util::pyformat("%s %s %s %s", u.sysname, u.release, u.version, u.machine));
#endif
}

std::string compiler_version() {
#if defined(__clang__)
    return "Clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC " + std::to_string(_MSC_FULL_VER);
#else
    return "";
#endif
}

// The last LOG_TAIL_LINES lines of the log, trimmed; "" when there is none.
std::string log_tail() {
    std::ifstream in(core::LOG_PATH(), std::ios::binary);
    if (!in) return "";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > kTailBytes ? size - kTailBytes : 0;
    in.seekg(from);
    std::string data(static_cast<std::size_t>(size - from), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    if (from > 0) {
        const auto nl = data.find('\n');
        data.erase(0, nl == std::string::npos ? data.size() : nl + 1);  // a partial first line
    }
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < data.size();) {
        const std::size_t nl = data.find('\n', start);
        const std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
        lines.emplace_back(std::string_view(data).substr(start, end - start));
        start = end;
    }
    std::string tail;
    const std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    for (std::size_t i = first; i < lines.size(); ++i) tail += lines[i];
    return util::strip(util::sanitize_utf8(tail));
}

// Percent-encoding as mail links and URL paths expect it: unreserved
// characters and those in `safe` stay, everything else is %XX of its UTF-8 bytes.
std::string percent_encode(std::string_view text, std::string_view safe) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || safe.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A bare address: nothing that a mail link would read as a query or a second recipient.
bool is_plain_address(std::string_view address) {
    static const util::Regex re("[A-Za-z0-9._+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)*");
    return re.full_match(address);
}

std::string recipient_of(const core::Config& cfg) { return util::strip(cfg.get_string("bug_report_email")); }

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        char32_t cp = 0;
        pos += util::decode_utf8_at(text, pos, cp);
    }
    return std::string(text.substr(0, pos));
}

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    // A list or an object is no confirmation, whatever it holds.
    return false;
}

}  // namespace

Diagnostics get_diagnostics(const core::Config* cfg) {
    Diagnostics diag;
    const auto put = [&](const std::string& key, const std::function<std::string()>& value) {
        try {
            std::string v = value();
            if (!v.empty()) diag[key] = std::move(v);
        } catch (...) {
        }
    };
    put("version", app_version);
    put("os", os_description);
    put("compiler", compiler_version);
    for (const char* key : {"model", "device", "compute_type"}) {
        put(key, [&] {
            if (cfg == nullptr) return std::string();
            const Json v = cfg->get(key);
            // A model given as a folder path names the user's home.
            return scrub_paths(v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : util::py_str(v));
        });
    }
    put("log_tail", [&] { return scrub_log_text(log_tail(), cfg ? cfg->get_string("ai_api_key") : ""); });
    return diag;
}

std::string format_body(std::string_view message, const Diagnostics& diag, std::string_view reporter_email) {
    const std::string text = util::strip(message);
    try {
        std::vector<std::string> lines;
        lines.push_back(text.empty() ? "(no message provided)" : text);
        lines.emplace_back();
        lines.emplace_back("--- Diagnostics ---");
        for (const auto& [key, value] : diag) {
            if (key == "log_tail") {
                lines.emplace_back("log_tail:");
                lines.push_back(value);
            } else {
                lines.push_back(key + ": " + value);
            }
        }
        const std::string reporter = util::strip(reporter_email);
        if (!reporter.empty()) {
            lines.emplace_back();
            lines.push_back("Reporter email: " + reporter);
        }
        return util::join(lines, "\n");
    } catch (const std::exception& e) {
        return text + "\n\n" + util::pyformat("(diagnostics unavailable: %s)", e.what());
    }
}

std::string mailto_url(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                       const core::Config& cfg) {
    std::string to = recipient_of(cfg);
    if (!to.empty() && !is_plain_address(to)) {
        log().warning("bug_report_email is not a plain e-mail address; the mail link leaves the recipient empty.");
        to.clear();
    }
    try {
        std::string body = format_body(message, diag, reporter_email);
        if (util::char_count(body) > MAILTO_BODY_MAX) body = first_chars(body, MAILTO_BODY_MAX) + "\n... (truncated)";
        return "mailto:" + to + "?subject=" + percent_encode(REPORT_SUBJECT, "/") + "&body=" + percent_encode(body, "/");
    } catch (...) {
        return "mailto:" + to;
    }
}

bool open_mailto(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                 const core::Config& cfg) {
    try {
        return open_with_desktop(mailto_url(message, diag, reporter_email, cfg));
    } catch (...) {
        return false;
    }
}

BugReporter::BugReporter(BugReportEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

SendResult BugReporter::send_via_form(std::string_view message, const Diagnostics& diag,
                                      std::string_view reporter_email, const core::Config& cfg) const {
    try {
        const std::string to = recipient_of(cfg);
        if (to.empty()) return {false, "no bug_report_email configured"};
        const std::string reporter = util::strip(reporter_email);
        Json payload = Json::object();
        payload["_subject"] = REPORT_SUBJECT;
        payload["message"] = util::strip(message);
        payload["diagnostics"] = format_body(message, diag, reporter_email);
        payload["reporter_email"] = reporter.empty() ? "(not provided)" : reporter;
        payload["app"] = core::APP_DISPLAY_NAME;
        payload["version"] = app_version();

        util::HttpRequest req;
        std::string base = endpoints_.relay_url;
        while (!base.empty() && base.back() == '/') base.pop_back();
        req.url = base + "/ajax/" + percent_encode(to, "");
        req.headers = {{"Accept", "application/json"}};
        req.timeout = endpoints_.form_timeout;
        req.connect_timeout = endpoints_.form_timeout;
        req.ca_bundle = endpoints_.ca_bundle;
        req.max_body_bytes = 1u << 20;
        util::set_json_body(req, payload);
        const util::HttpResponse reply = util::http_request(req);
        if (reply.error != util::HttpError::None) return {false, reply.error_message};
        if (!reply.ok()) return {false, reply.describe()};
        const auto parsed = util::parse_json_reply(reply);
        if (!parsed.value) return {false, "non-JSON response"};
        const Json* success = util::find_member(*parsed.value, "success");
        if (success == nullptr || !truthy(*success)) return {false, "form did not confirm success"};
        return {true, "sent"};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

ReportOutcome BugReporter::report(std::string_view message, bool include_diag, std::string_view reporter_email,
                                  const core::Config& cfg) const {
    try {
        return report_with(message, include_diag ? get_diagnostics(&cfg) : Diagnostics{}, reporter_email, cfg);
    } catch (const std::exception& e) {
        return {"failed", e.what()};
    }
}

ReportOutcome BugReporter::report_with(std::string_view message, const Diagnostics& diag,
                                       std::string_view reporter_email, const core::Config& cfg) const {
    try {
        const std::string method = util::to_lower(util::strip(cfg.get_string("bug_report_method", "form")));
        if (method == "mailto") {
            if (open_mailto(message, diag, reporter_email, cfg)) return {"mailto", "opened email client"};
            return {"failed", "could not open email client"};
        }
        const SendResult sent = send_via_form(message, diag, reporter_email, cfg);
        if (sent.ok) return {"sent", "sent"};
        log().info("Bug report form failed: %s", sent.reason);
        if (open_mailto(message, diag, reporter_email, cfg))
            return {"mailto", util::pyformat("form failed (%s); opened email client", sent.reason)};
        return {"failed", util::pyformat("form failed (%s) and email client did not open", sent.reason)};
    } catch (const std::exception& e) {
        return {"failed", e.what()};
    }
}

SendResult send_via_form(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                         const core::Config& cfg) {
    return BugReporter().send_via_form(message, diag, reporter_email, cfg);
}

ReportOutcome report(std::string_view message, bool include_diag, std::string_view reporter_email,
                     const core::Config& cfg) {
    return BugReporter().report(message, include_diag, reporter_email, cfg);
}

}  // namespace loquanta::support
