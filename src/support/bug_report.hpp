#pragma once
// "Report a bug" without a server of our own: the report goes to a
// form-to-e-mail relay as JSON, and when that fails (or the user prefers it)
// the user's mail program opens on a pre-filled mailto: link.
//
// Diagnostics are a few application and system facts plus the end of the log,
// with dictated text, key-shaped strings and e-mail addresses removed before
// anything leaves the machine. Nothing here throws; `report` blocks for up to
// the form's time-out, so it runs on a worker thread.

#include "core/config.hpp"

#include <map>
#include <string>
#include <string_view>

namespace loquanta::support {

inline constexpr int LOG_TAIL_LINES = 60;
inline constexpr std::size_t MAILTO_BODY_MAX = 1500;  // characters
inline constexpr double FORM_TIMEOUT = 10.0;          // seconds
inline constexpr std::string_view REPORT_SUBJECT = "Loquanta bug report";

// The relay's base URL (a setting of the build); "/ajax/<recipient>" is appended.
extern const char* const BUG_RELAY_URL;

// Key → value, kept in ascending key order.
using Diagnostics = std::map<std::string, std::string>;

struct SendResult {
    bool ok = false;
    std::string reason;  // "sent", or why the form failed
};

// status "sent", "mailto" or "failed", and a detail text.
struct ReportOutcome {
    std::string status;
    std::string detail;
};

// Where reports go. Tests point the relay at a loopback server.
struct BugReportEndpoints {
    std::string relay_url = BUG_RELAY_URL;
    std::string ca_bundle;  // empty: the process default
    double form_timeout = FORM_TIMEOUT;
};

class BugReporter {
public:
    explicit BugReporter(BugReportEndpoints endpoints = {});

    SendResult send_via_form(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                             const core::Config& cfg) const;
    ReportOutcome report(std::string_view message, bool include_diag, std::string_view reporter_email,
                         const core::Config& cfg) const;
    // The same with diagnostics gathered beforehand (the ones the user was shown).
    ReportOutcome report_with(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                              const core::Config& cfg) const;

private:
    BugReportEndpoints endpoints_;
};

// version, os, model, device, compute_type, compiler and the cleaned log tail;
// entries that cannot be determined or are empty are left out. A null
// configuration counts as empty.
Diagnostics get_diagnostics(const core::Config* cfg);

// The report as the user's dialog shows it and as it is sent.
std::string format_body(std::string_view message, const Diagnostics& diag, std::string_view reporter_email);

// "mailto:<recipient>?subject=...&body=..." with the body cut to
// MAILTO_BODY_MAX characters. Only a plain address is used as the recipient,
// so a configured value cannot add headers to the link.
std::string mailto_url(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                       const core::Config& cfg);

// Hands the mail link to the desktop's handler; true when it accepted it.
bool open_mailto(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                 const core::Config& cfg);

// The same with the built-in relay.
SendResult send_via_form(std::string_view message, const Diagnostics& diag, std::string_view reporter_email,
                         const core::Config& cfg);
ReportOutcome report(std::string_view message, bool include_diag, std::string_view reporter_email,
                     const core::Config& cfg);

}  // namespace loquanta::support
