// Bug reports against the rig's loopback HTTPS relay, with the desktop's URL
// handler (xdg-open) replaced on PATH by a script that records the links.
#include "core/config.hpp"
#include "core/constants.hpp"
#include "support/bug_report.hpp"
#include "support/log_scrub.hpp"
#include "support/fake_tools.hpp"
#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace loquanta;
using namespace loquanta::support;
using loquanta::test::HttpPeer;
using loquanta::test::PeerReply;
using util::Json;
namespace fs = std::filesystem;

namespace {

// Undoes percent-encoding (the tests read the mail links back).
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the percent sign, so "%20" at the very end still
        // decodes (0 + 2 < 3), while a cut-off "%2" is copied as it stands. Two characters that
        // are not hex make std::stoi throw, which fails the test.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The decoded value of `name` in a mailto link's query.
std::string query_value(const std::string& link, const std::string& name) {
    // Without a question mark q is npos, and q + 1 wraps to 0, so the whole link is searched as if
    // it were the query.
    const auto q = link.find('?');
    std::string_view query = std::string_view(link).substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Comparing with the equals sign included keeps a name from matching a longer one that
        // starts the same way. Decoding comes after the split, so an encoded ampersand inside a
        // value does not end it.
        if (pair.substr(0, name.size() + 1) == name + "=") return percent_decode(pair.substr(name.size() + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    // Tells an absent parameter from one that is present with an empty value.
    return "<missing>";
}

// A scratch data directory (for the log) and an xdg-open that records its
// argument and exits with the code the test chose.
class Desktop {
public:
    // data_ is declared before tools_, and both exist by the time this body runs; the script it
    // writes needs the path of the record file inside data_.
    Desktop() { opener_exits_with(0); }

    void opener_exits_with(int code) const {
        // The script appends one line per call and records the link before it exits, so a link
        // shows up in opened() even when the chosen code reports failure.
        tools_.add("xdg-open", "printf '%s\\n' \"$*\" >> '" + opened_file().string() + "'\nexit " + std::to_string(code));
    }
    // The record file appears with the first call of the script, so an empty result means that
    // nothing was opened.
    std::string opened() const { return fs::exists(opened_file()) ? test::read_text(opened_file()) : ""; }
    void write_log(const std::string& text) const {
        fs::create_directories(core::LOG_PATH().parent_path());
        test::write_text(core::LOG_PATH(), text);
    }

private:
    fs::path opened_file() const { return data_.path() / "opened"; }
    test::ScratchDataDir data_;
    test::FakeTools tools_;
};

// Builds the configuration in memory from two settings; no file is loaded, so a test states the
// recipient and the method it depends on.
core::Config config(const std::string& recipient, const std::string& method = "form") {
    return core::Config(Json{{"bug_report_email", recipient}, {"bug_report_method", method}});
}

}  // namespace

TEST(BugReport, BodyLayout) {
    // The entries are given out of order on purpose of the check below: they come out sorted by
    // key, and the value with a line break starts on the line after its key. Message and reporter
    // address are trimmed.
    const Diagnostics diag = {{"version", "1.1.0"}, {"os", "Linux 6.1"}, {"log_tail", "line one\nline two"},
                              {"compiler", "GCC 12"}};
    EXPECT_EQ(format_body("  It crashed.\n", diag, " me@example.org "),
              "It crashed.\n\n--- Diagnostics ---\ncompiler: GCC 12\nlog_tail:\nline one\nline two\n"
              "os: Linux 6.1\nversion: 1.1.0\n\nReporter email: me@example.org");
    // A message of blanks only gets a placeholder, an empty set of diagnostics still gets its
    // heading, and an empty reporter address leaves out the closing line.
    EXPECT_EQ(format_body(" \n", {}, ""), "(no message provided)\n\n--- Diagnostics ---");
}

TEST(BugReport, MailLink) {
    const std::string body = format_body("Paste fails / twice", {}, "");
    // The spaces around the configured address are trimmed. In the query a space becomes %20 and a
    // line break %0A, while the slash stays as it is.
    EXPECT_EQ(mailto_url("Paste fails / twice", {}, "", config(" help@loquanta.app ")),
              "mailto:help@loquanta.app?subject=Loquanta%20bug%20report&body=Paste%20fails%20/%20twice%0A%0A---%20"
              "Diagnostics%20---");

    // Only a plain address becomes the recipient: nothing can add headers.
    struct Case { const char* configured; const char* prefix; };
    // A question mark, an ampersand or a comma in the setting empties the recipient instead of
    // being escaped, and the link is still made so that the user can fill in the address. Dots and
    // a plus sign are accepted.
    const Case cases[] = {
        {"", "mailto:?subject="},
        {"help@loquanta.app?cc=spy@evil.example", "mailto:?subject="},
        {"help@loquanta.app&bcc=spy@evil.example", "mailto:?subject="},
        {"help@loquanta.app,spy@evil.example", "mailto:?subject="},
        {"first.last+bugs@mail.loquanta.app", "mailto:first.last+bugs@mail.loquanta.app?subject="},
    };
    for (const auto& c : cases) {
        const std::string link = mailto_url("x", {}, "", config(c.configured));
        EXPECT_TRUE(util::starts_with(link, c.prefix)) << c.configured << " -> " << link;
        EXPECT_EQ(query_value(link, "body"), format_body("x", {}, ""));
        // Searching for "cc=" finds "bcc=" as well.
        EXPECT_EQ(link.find("cc="), std::string::npos) << link;
    }

    // Long bodies are cut on characters, never inside one.
    for (std::size_t extra : {0u, 1u}) {
        // The 21 is the length of what format_body adds after the message: two line breaks and the
        // 19 characters of "--- Diagnostics ---". The full body is therefore exactly at the limit
        // for extra 0 and one character over for extra 1. The letter takes two bytes in UTF-8, so
        // a limit counted in bytes would give a different result.
        const std::string message = [&] {
            std::string m;
            for (std::size_t i = 0; i < MAILTO_BODY_MAX - 21 + extra; ++i) m += "\xC3\xA9";  // é
            return m;
        }();
        const std::string full = format_body(message, {}, "");
        // Stops the test here if the text added by format_body changes length, since the two cases
        // would no longer sit on either side of the limit.
        ASSERT_EQ(util::char_count(full), MAILTO_BODY_MAX + extra);
        const std::string sent = query_value(mailto_url(message, {}, "", config("a@b.co")), "body");
        EXPECT_TRUE(util::is_valid_utf8(sent));
        if (extra == 0) {
            EXPECT_EQ(sent, full);
        } else {
            // In a u32string one element is one code point, so substr cuts by characters. The
            // marker comes on top of the limit: a cut body is MAILTO_BODY_MAX characters plus the
            // marker.
            const std::u32string chars = util::to_u32(full);
            EXPECT_EQ(sent, util::to_utf8(chars.substr(0, MAILTO_BODY_MAX)) + "\n... (truncated)");
        }
    }
}

TEST(BugReport, DiagnosticsLeaveDictationKeysAndAddressesBehind) {
    Desktop desktop;
    std::string log;
    // These ten lines are there to fall outside the tail; the count at the end of the test depends
    // on how many lines follow them.
    for (int i = 0; i < 10; ++i) log += "2026-12-15 10:00:00,000 INFO [main] parlino: early line " + std::to_string(i) + "\n";
    const std::string e = "2026-12-15 10:00:01,000 INFO [worker] parlino.engine: ";
    // A quoted model name is not dictation and has to survive, so removing everything between
    // quotes would fail the test.
    log += e + "Loaded 'small.en' on CPU (int8).\n";
    log += e + "Command not recognized: 'transfer the money to Alice' (1.20s audio, 0.30s decode).\n";
    log += e + "Voice command: 'press enter' -> press enter (0.50s audio, 0.10s decode).\n";
    // The dictated text holds an apostrophe and is wrapped in double quotes, so both kinds of
    // quote have to be handled.
    log += e + "Hallucination filter dropped \"it's my secret diary\" (0.80s audio, 0.20s decode).\n";
    // Escaped single quotes and plain double quotes sit inside the quoted text; stopping at the
    // first inner quote would leave "meet at noon" or "today" behind.
    log += e + "Command not recognized: 'she said \\'meet at noon\\' \"today\"' (1.00s audio, 0.20s decode).\n";
    log += e + "AI edit: 'rewrite the letter to my doctor' (selection: 12 chars)...\n";
    // Starts like the line above but quotes nothing, and is expected to come through unchanged.
    log += e + "AI edit: copy selection failed:\n";
    // The apostrophe in "isn't" comes before the quoted phrase, and the phrase has doubled quotes.
    // The outer pair stays and the inner pair goes with the text, as the expected "Recognized
    // '[dictated text removed]' as an edit" shows.
    log += e + "AI editing isn't set up (no local model running). Recognized ''call my lawyer'' as an edit, "
               "but skipping. Install the local AI from Settings to enable smart edits.\n";
    log += "2026-12-15 10:00:02,000 DEBUG [worker] parlino.learn: learn._apply_one failed for {'from': 'teh lawyer'}\n";
    log += "2026-12-15 10:00:03,000 WARNING [worker] parlino.ai: Could not reach openai (key sk-proj-AbCdEf0123456789xyz rejected)\n";
    log += "2026-12-15 10:00:03,000 WARNING [worker] parlino.ai: header Authorization: Bearer q9w8e7r6t5y4u3\n";
    // This key has neither the "sk-" prefix nor a "Bearer" label; it equals the ai_api_key set in
    // the configuration below.
    log += "2026-12-15 10:00:03,000 WARNING [worker] parlino.ai: stored key MyOwnPlainKey77 in use\n";
    log += "2026-12-15 10:00:04,000 INFO [main] parlino: mail from jane.doe@example.com bounced\n";
    // A lone 0xFF is not valid UTF-8 and is expected back as the replacement character U+FFFD,
    // bytes EF BF BD.
    log += "2026-12-15 10:00:05,000 INFO [main] parlino: bad byte \xFF here\n";
    for (int i = 0; i < 44; ++i) log += "2026-12-15 10:00:06,000 INFO [main] parlino: late line " + std::to_string(i) + "\n";
    desktop.write_log(log + "\n\n");

    core::Config cfg(Json{{"model", "small.en"}, {"device", "cpu"}, {"compute_type", "int8"},
                          {"ai_api_key", "MyOwnPlainKey77"}});
    const Diagnostics diag = get_diagnostics(&cfg);
    std::vector<std::string> keys;
    for (const auto& [k, v] : diag) keys.push_back(k);
    // The exact list also shows that ai_api_key does not become an entry of its own.
    EXPECT_EQ(keys, (std::vector<std::string>{"compiler", "compute_type", "device", "log_tail", "model", "os", "version"}));
    EXPECT_EQ(diag.at("version"), "1.1.0");
    EXPECT_EQ(diag.at("model"), "small.en");

    const std::string& tail = diag.at("log_tail");
    for (const char* gone : {"money", "Alice", "press enter'", "secret diary", "meet at noon", "today", "doctor",
                             "lawyer", "sk-proj-", "q9w8e7r6t5y4u3", "MyOwnPlainKey77", "jane.doe", "example.com",
                             "early line 9"}) {
        EXPECT_EQ(tail.find(gone), std::string::npos) << gone << " in:\n" << tail;
    }
    for (const char* kept : {"Loaded 'small.en' on CPU (int8).", "Command not recognized: [dictated text removed] (1.20s",
                             "-> press enter (0.50s audio", "AI edit: copy selection failed:",
                             "Recognized '[dictated text removed]' as an edit", "Bearer [key removed]",
                             "bad byte \xEF\xBF\xBD here"}) {
        EXPECT_NE(tail.find(kept), std::string::npos) << kept << " missing from:\n" << tail;
    }
    // The last sixty lines (two of them blank), trimmed.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 57);
    EXPECT_TRUE(util::ends_with(tail, "late line 43"));

    // Without a configuration the entries taken from settings are absent, but those about the
    // system are still there.
    const Diagnostics bare = get_diagnostics(nullptr);
    EXPECT_FALSE(bare.count("model"));
    EXPECT_TRUE(bare.count("os"));
}

TEST(BugReport, ScrubbingRemovesHomeMediaNamesAndEveryAddressShape) {
    struct Case {
        const char* line;
        const char* scrubbed;
    };
    const Case cases[] = {
        {"Loading '/home/alice/models/small' on CPU (int8)...", "Loading '~/models/small' on CPU (int8)..."},
        {"transcribe_file failed for '/home/alice/Documents/therapy-session 3.m4a': bad",
         "transcribe_file failed for '~/Documents/[file name removed]': bad"},
        {"Saved /home/alice/.local/share/Parlino/recordings/a.WAV", "Saved ~/.local/share/Parlino/recordings/[file name removed]"},
        {"open 'talk.mp4' failed", "open '[file name removed]' failed"},
        {"/home/alicex/notes is another user's", "/home/alicex/notes is another user's"},
        {"folder /home/alice", "folder ~"},
        {"win 'C:\\\\Users\\\\alice\\\\Music\\\\x.mp3' x", "win '~\\\\Music\\\\[file name removed]' x"},
        {"mail from jos\xC3\xA9.m\xC3\xBCller@b\xC3\xBCro.de bounced", "mail from [e-mail removed] bounced"},
        {"root user@localhost wrote", "root [e-mail removed] wrote"},
        {"\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\x85\xAC\xE5\x8F\xB8 ok", "[e-mail removed] ok"},
        {"model small.en, 1.20s audio", "model small.en, 1.20s audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(scrub_log_text(c.line, "", c.line[0] == 'w' ? "C:\\Users\\alice" : "/home/alice/"), c.scrubbed);
    }
    // A model given as a folder under the user's own home.
    core::Config cfg(Json{{"model", (core::home_dir() / "models" / "mine").string()}});
    EXPECT_EQ(get_diagnostics(&cfg).at("model"), "~/models/mine");
}

namespace {

// The order of the members matters: reporter is built from the URL and CA bundle of peer, so peer
// has to be declared, and thereby started, first.
struct Relay {
    HttpPeer peer{HttpPeer::Options{.tls = true}};
    BugReporter reporter;
    Relay(double timeout = FORM_TIMEOUT)
        : reporter(BugReportEndpoints{.relay_url = peer.url("/"), .ca_bundle = peer.ca_bundle(), .form_timeout = timeout}) {}
    // The at sign of the recipient is percent-encoded in the path. Tests call this again to change
    // what the next send gets.
    void answer(const PeerReply& reply) { peer.route("POST", "/ajax/help%40loquanta.app", reply); }
};

}  // namespace

TEST(BugReport, RelayConfirmationDecidesDelivery) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    Desktop desktop;
    Relay relay;
    const core::Config cfg = config("help@loquanta.app");

    struct Case { PeerReply reply; bool ok; std::string reason; };
    const Case cases[] = {
        {PeerReply::json({{"success", true}}), true, "sent"},
        {PeerReply::json({{"success", "true"}}), true, "sent"},
        {PeerReply::json({{"success", 1}}), true, "sent"},
        {PeerReply::json({{"success", false}}), false, "form did not confirm success"},
        {PeerReply::json({{"success", 0}}), false, "form did not confirm success"},
        {PeerReply::json({{"success", ""}}), false, "form did not confirm success"},
        {PeerReply::json({{"message", "ok"}}), false, "form did not confirm success"},
        // Only true, a non-zero number or a non-empty text confirms.
        {PeerReply::json({{"success", util::Json::array({1})}}), false, "form did not confirm success"},
        {PeerReply::json({{"success", util::Json::object({{"ok", true}})}}), false, "form did not confirm success"},
        {PeerReply::json({{"success", nullptr}}), false, "form did not confirm success"},
        {PeerReply::json({{"success", true}}, 500), false, "HTTP 500 Internal Server Error"},
        {PeerReply::text("<html>thanks</html>"), false, "non-JSON response"},
    };
    for (const auto& c : cases) {
        relay.answer(c.reply);
        const SendResult r = relay.reporter.send_via_form("Caf\xC3\xA9 crash", {{"version", "1.1.0"}}, "", cfg);
        EXPECT_EQ(r.ok, c.ok) << c.reply.body;
        EXPECT_EQ(r.reason, c.reason) << c.reply.body;
    }

    const auto req = relay.peer.requests().at(0);
    EXPECT_EQ(req.path, "/ajax/help%40loquanta.app");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_NE(req.body.find("Caf\\u00e9 crash"), std::string::npos) << req.body;
    const Json sent = req.json();
    std::vector<std::string> members;
    for (auto it = sent.begin(); it != sent.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"_subject", "message", "diagnostics", "reporter_email", "app", "version"}));
    EXPECT_EQ(sent["_subject"], "Loquanta bug report");
    EXPECT_EQ(sent["diagnostics"], format_body("Caf\xC3\xA9 crash", {{"version", "1.1.0"}}, ""));
    EXPECT_EQ(sent["reporter_email"], "(not provided)");
    EXPECT_EQ(sent["app"], "Loquanta");
    EXPECT_EQ(desktop.opened(), "");  // sending alone never opens the mail program

    const SendResult none = relay.reporter.send_via_form("x", {}, "", config(""));
    EXPECT_EQ(none.reason, "no bug_report_email configured");
}

TEST(BugReport, ReportOutcomes) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    Desktop desktop;
    // The one-second time-out must stay well below the three-second delay used further down, or
    // the stalled relay would count as delivered.
    Relay relay(1.0);

    // Delivered by the relay.
    relay.answer(PeerReply::json({{"success", "true"}}));
    ReportOutcome r = relay.reporter.report("It froze.", false, "me@example.org", config("help@loquanta.app"));
    EXPECT_EQ(r.status, "sent");
    EXPECT_EQ(r.detail, "sent");
    EXPECT_EQ(desktop.opened(), "");

    // A relay that stalls past the time-out: the mail program opens instead.
    PeerReply slow = PeerReply::json({{"success", true}});
    slow.delay = 3.0;
    relay.answer(slow);
    r = relay.reporter.report("It froze.", false, "", config("help@loquanta.app"));
    EXPECT_EQ(r.status, "mailto");
    // The detail names both the reason the relay failed and what was done instead.
    EXPECT_EQ(r.detail, "form failed (timed out); opened email client");
    // The record was still empty after the first report, so the file starts with the link from
    // this one.
    const std::string opened = desktop.opened();
    EXPECT_TRUE(util::starts_with(opened, "mailto:help@loquanta.app?subject=Loquanta%20bug%20report&body=It%20froze."))
        << opened;

    // "mailto" makes no request at all.
    relay.peer.clear();
    r = relay.reporter.report("It froze.", true, "", config("help@loquanta.app", "mailto"));
    EXPECT_EQ(r.status, "mailto");
    EXPECT_EQ(r.detail, "opened email client");
    // The log was cleared just before, since it still held the requests of the two earlier
    // reports.
    EXPECT_TRUE(relay.peer.requests().empty());

    // No mail program either.
    desktop.opener_exits_with(3);
    // The script now exits with 3, and a nonzero code counts as the mail program not opening. With
    // the method "mailto" there is no other way left.
    r = relay.reporter.report("It froze.", false, "", config("help@loquanta.app", "mailto"));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.detail, "could not open email client");
    relay.answer(PeerReply::json({{"success", false}}));
    // Here both ways are tried and both fail, so the detail has to name the two failures.
    r = relay.reporter.report("It froze.", false, "", config("help@loquanta.app"));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.detail, "form failed (form did not confirm success) and email client did not open");
}
