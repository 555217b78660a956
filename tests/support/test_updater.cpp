// The update checker against a loopback HTTPS manifest and installer server.
#include "core/config.hpp"
#include "core/credential_store.hpp"
#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "support/updater.hpp"
#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

using namespace loquanta;
using namespace loquanta::support;

TEST(Updater, VersionComparison) {
    struct Case { const char* remote; const char* local; bool newer; };
    // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 1.2
    // equals 1.2.0. A suffix is ignored: 1.2.3-beta equals 1.2.3 and is not offered as newer.
    const Case cases[] = {
        {"1.10.0", "1.9.9", true}, {"1.2", "1.2.0", false}, {"v2", "1.99.99", true},
        {"1.2.3-beta", "1.2.3", false}, {"1.10rc2", "1.9", true}, {"", "0.0.1", false},
        {"V1.2.4+build7", "1.2.3", true}, {"garbage", "0.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
    EXPECT_EQ(parse_version("1.10rc2"), (std::array<int, 3>{1, 10, 0}));
    // Repeated leading letters v and blanks around a part are skipped, and a part without digits
    // becomes 0.
    EXPECT_EQ(parse_version(" vv3. 4 .x"), (std::array<int, 3>{3, 4, 0}));
    EXPECT_EQ(get_current_version(), "1.1.0");
}

TEST(Updater, DueForCheck) {
    // Has to exist before load_config runs, so that the configuration comes from the scratch
    // directory and not from the user's own.
    test::ScratchDataDir dir;
    core::set_credential_store(core::make_memory_store());
    auto cfg = core::load_config();
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    struct Case { double last; bool due; };
    // The times are seconds since the epoch. The limit lies between 23 hours (82800 s) and 25
    // hours (90000 s). A time in the future counts as due, so a clock that was once set ahead
    // cannot hold checks back.
    for (const auto& c : {Case{now - 25 * 3600, true}, Case{now - 23 * 3600, false}, Case{now + 3600, true}, Case{0, true}}) {
        cfg->set("last_update_check", c.last);
        EXPECT_EQ(due_for_check(*cfg), c.due) << c.last;
    }
    // A stored value that is not a number is treated as due instead of blocking checks.
    cfg->set("last_update_check", "yesterday");
    EXPECT_TRUE(due_for_check(*cfg));
    // The unusable time is still stored, so the switch alone turns the answer to false.
    cfg->set("auto_update_check", false);
    EXPECT_FALSE(due_for_check(*cfg));
}

namespace {

// The members are built before the constructor body runs, so dir has already redirected the data
// directory when the body loads the configuration. cfg is null until then.
struct UpdateServer {
    test::HttpPeer peer{test::HttpPeer::Options{.tls = true}};
    std::string installer = std::string(200000, 'I');
    std::shared_ptr<core::Config> cfg;
    test::ScratchDataDir dir;

    // check_for_updates and download take no CA argument; the peer's certificate authority reaches
    // them through LOQUANTA_CA_BUNDLE, which the destructor unsets for the tests that follow.
    UpdateServer() {
        core::set_credential_store(core::make_memory_store());
        cfg = core::load_config();
        cfg->set("update_manifest_url", peer.url("/latest.json"));
        ::setenv("LOQUANTA_CA_BUNDLE", peer.ca_bundle().c_str(), 1);
        peer.route("GET", "/setup.exe", test::PeerReply::text(installer));
    }
    ~UpdateServer() { ::unsetenv("LOQUANTA_CA_BUNDLE"); }
    void manifest(util::Json m) { peer.route("GET", "/latest.json", test::PeerReply::json(m)); }
    // The checksum is computed from the bytes served at /setup.exe, so this manifest is
    // consistent, and a test can spoil one field at a time.
    util::Json good(const std::string& version) const {
        return {{"version", version}, {"url", peer.url("/setup.exe")}, {"sha256", util::sha256_hex(installer)},
                {"notes", "Faster."}};
    }
};

}  // namespace

TEST(Updater, ChecksClassifyManifests) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    UpdateServer s;
    s.manifest(s.good("1.2.0"));
    CheckResult r = check_for_updates(*s.cfg, false);
    EXPECT_EQ(r.status, "update_available");
    EXPECT_TRUE(r.available());
    EXPECT_EQ(r.version, "1.2.0");
    EXPECT_EQ(r.notes, "Faster.");
    EXPECT_FALSE(r.mandatory);
    EXPECT_GT(s.cfg->get_number("last_update_check"), 1e9);
    const auto request = s.peer.requests().at(0);
    EXPECT_EQ(request.header("User-Agent"), "Loquanta/1.1.0");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");

    util::Json m = s.good("1.1.0");
    s.manifest(m);
    r = check_for_updates(*s.cfg, false);
    EXPECT_EQ(r.status, "up_to_date");
    EXPECT_EQ(r.version, "1.1.0");

    m = s.good("v1.3");
    m["min_version"] = "1.2";
    s.manifest(m);
    EXPECT_TRUE(check_for_updates(*s.cfg, true).mandatory);

    // The manifest's texts are shown escaped: no line breaks or terminal
    // escapes reach the terminal, the log or the window.
    m = s.good("1.2.0\n2027-01-05 ERROR forged line\x1b[2J");
    m["notes"] = "Faster.\r\nFixes:\t\x1b[31mred\x1b[0m\x07";
    s.manifest(m);
    r = check_for_updates(*s.cfg, true);
    EXPECT_EQ(r.version, "1.2.0\\n2027-01-05 ERROR forged line\\x1b[2J");
    EXPECT_EQ(r.notes, "Faster. Fixes: \\x1b[31mred\\x1b[0m\\x07");

    // Manifests that are refused: the check reports that the server could not be reached.
    std::vector<util::Json> bad;
    bad.push_back(util::Json::array());
    m = s.good("1.2.0"); m["version"] = " "; bad.push_back(m);
    m = s.good("1.2.0"); m["url"] = "http://example.com/setup.exe"; bad.push_back(m);
    m = s.good("1.2.0"); m["sha256"] = std::string(63, 'a'); bad.push_back(m);
    m = s.good("1.2.0"); m["notes"] = std::string(70000, 'n'); bad.push_back(m);  // > 65536 bytes
    for (const auto& b : bad) {
        s.manifest(b);
        r = check_for_updates(*s.cfg, true);
        EXPECT_EQ(r.status, "error") << b.dump().substr(0, 80);
        EXPECT_EQ(r.error, "Could not reach the update server.");
    }
}

TEST(Updater, DisabledAutomaticCheckMakesNoRequest) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    UpdateServer s;
    s.manifest(s.good("1.2.0"));
    s.cfg->set("auto_update_check", false);
    // With the setting off, an automatic check answers with the running version and leaves the
    // stored time at 0. Passing true below asks for a check by hand, which ignores the setting.
    CheckResult r = check_for_updates(*s.cfg, false);
    EXPECT_EQ(r.status, "up_to_date");
    EXPECT_EQ(r.version, "1.1.0");
    EXPECT_TRUE(s.peer.requests().empty());
    EXPECT_EQ(s.cfg->get_number("last_update_check"), 0.0);
    EXPECT_TRUE(check_for_updates(*s.cfg, true).available());
}

TEST(Updater, DownloadVerifiesBeforeKeeping) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    UpdateServer s;
    std::vector<double> fractions;
    // Without a target directory the installer goes into a new folder that only its owner can
    // enter, as the permission check below expects.
    const auto path = download(s.peer.url("/setup.exe"), util::sha256_hex(s.installer), std::nullopt,
                               [&](double f, std::uint64_t, std::uint64_t) { fractions.push_back(f); });
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "Loquanta-Setup.exe");  // never a name from the URL
    EXPECT_EQ(util::sha256_file(*path), util::sha256_hex(s.installer));
    EXPECT_EQ((fs::status(path->parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // The new folder lies outside the scratch directory, so the test has to remove it.
    fs::remove_all(path->parent_path());

    const fs::path dest = s.dir.path() / "updates";
    // The checksum has the right form but the wrong value, so the download is refused and no
    // installer may remain under its final name.
    EXPECT_FALSE(download(s.peer.url("/setup.exe"), std::string(64, '0'), dest));
    EXPECT_FALSE(fs::exists(dest / "Loquanta-Setup.exe"));
    EXPECT_FALSE(download("http://127.0.0.1/setup.exe", util::sha256_hex(s.installer), dest));
    EXPECT_FALSE(download(s.peer.url("/setup.exe"), "abc", dest));
    s.peer.route("GET", "/gone.exe", test::PeerReply::text("no", 404));
    EXPECT_FALSE(download(s.peer.url("/gone.exe"), util::sha256_hex(s.installer), dest));
    // is_empty throws when the directory does not exist, so this also expects dest to have been
    // created, with no partial file left in it by the failed attempts.
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST(Updater, LaunchRefusesMissingFile) {
    EXPECT_FALSE(launch_installer_and_exit("/nonexistent/Loquanta-Setup.exe"));
    EXPECT_FALSE(installer_handoff_supported());
}

// A check stores only its time: a setting another process saved after this
// one loaded the file survives, and so does whatever this process did not set.
TEST(Updater, CheckSavesOnlyItsOwnKey) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    UpdateServer s;
    s.manifest(s.good("1.2.0"));
    // Puts the starting state on disk, so that both configurations begin from the same file.
    core::save_config(*s.cfg);
    auto other = core::load_config();  // as the window would, in its own process
    other->set("model", "small.en");
    other->set("language", "de");
    ASSERT_TRUE(core::save_config(*other));
    s.cfg->set("model", "tiny.en");  // unsaved here: the check must not write it

    EXPECT_TRUE(check_for_updates(*s.cfg, true).available());
    // Reads the file again, since neither object in memory shows what was saved. "tiny.en" here
    // would mean that the check wrote the whole configuration.
    const auto reread = core::load_config();
    EXPECT_EQ(reread->get_string("model"), "small.en");
    EXPECT_EQ(reread->get_string("language"), "de");
    EXPECT_GT(reread->get_number("last_update_check"), 1e9);
}

namespace {

// Points the temporary directory (and so the installer folders) into a scratch folder.
struct ScratchTemp {
    std::string old;
    bool had = false;
    explicit ScratchTemp(const fs::path& dir) {
        // Remembers whether the variable was set at all, so the destructor can choose between
        // restoring it and unsetting it.
        if (const char* v = std::getenv("TMPDIR")) old = v, had = true;
        fs::create_directories(dir);
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScratchTemp() {
        if (had) ::setenv("TMPDIR", old.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, and the test compares whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Each installer download gets a private folder of up to 500 MiB: a failed
// download removes its own, and a check removes those earlier downloads left.
TEST(Updater, InstallerFoldersDoNotPileUp) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    UpdateServer s;
    const fs::path temp = s.dir.path() / "tmp";
    // Declared after s, so it is destroyed first and TMPDIR is restored before the scratch
    // directory that holds temp is deleted.
    ScratchTemp scratch(temp);
    s.peer.route("GET", "/gone.exe", test::PeerReply::text("no", 404));
    EXPECT_FALSE(download(s.peer.url("/gone.exe"), util::sha256_hex(s.installer)));
    EXPECT_FALSE(download(s.peer.url("/setup.exe"), std::string(64, 'a')));  // wrong checksum
    EXPECT_TRUE(names_in(temp).empty());

    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    auto folder = [&](const std::string& name, bool quiet) {
        fs::create_directories(temp / name);
        std::ofstream(temp / name / "Loquanta-Setup.exe") << "MZ";
        if (quiet) {
            // The times are set after the file is written, because creating it updates the time of
            // the folder. Both are set back two hours, so neither looks recent.
            fs::last_write_time(temp / name / "Loquanta-Setup.exe", old);
            fs::last_write_time(temp / name, old);
        }
    };
    folder("Loquanta-update-Ab12Cd", true);   // an earlier download: removed
    folder("Loquanta-update-Ef34Gh", false);  // still being written by another process: kept
    folder("Loquanta-update-notes", true);    // not a name we make: kept
    // Old enough, but with another prefix, so it is kept.
    folder("Other-update-Ij56Kl", true);
    fs::create_directories(s.dir.path() / "elsewhere");
    std::ofstream(s.dir.path() / "elsewhere" / "keep") << "x";
    fs::create_directory_symlink(s.dir.path() / "elsewhere", temp / "Loquanta-update-Mn78Op");  // never followed
    s.manifest(s.good("1.2.0"));
    EXPECT_TRUE(check_for_updates(*s.cfg, true).available());
    // Of the five entries only the old folder with a matching name is gone. The link stays as
    // well, and the file behind it is checked next.
    EXPECT_EQ(names_in(temp), (std::vector<std::string>{"Loquanta-update-Ef34Gh", "Loquanta-update-Mn78Op",
                                                        "Loquanta-update-notes", "Other-update-Ij56Kl"}));
    EXPECT_TRUE(fs::exists(s.dir.path() / "elsewhere" / "keep"));
}
