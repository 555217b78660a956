#include "core/constants.hpp"
#include "models/download.hpp"
#include "models/hub_cache.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace loquanta;
using namespace loquanta::models;

namespace {

// A download client whose attempts fail with the given errors, then write a complete snapshot.
class ScriptedClient : public SnapshotClient {
public:
    std::vector<std::string> failures;
    bool incomplete = false;
    int calls = 0;

    fs::path snapshot_download(const std::string& repo, const fs::path& root, const std::vector<std::string>& patterns,
                               int max_workers, const ProgressHook* progress) override {
        EXPECT_EQ(max_workers, 4);
        EXPECT_EQ(patterns, MODEL_FILE_PATTERNS());
        const std::size_t n = static_cast<std::size_t>(calls++);
        if (n < failures.size()) throw std::runtime_error(failures[n]);
        const fs::path snap = repo_folder(root, repo) / "snapshots" / "abc";
        fs::create_directories(snap);
        std::ofstream(snap / "model.bin") << "weights";
        if (!incomplete) std::ofstream(snap / "tokenizer.json") << "{}";
        if (progress) {
            auto bar = progress->make_bar(100);
            bar->update(60);
            bar->update(60);
        }
        return snap;
    }
};

struct Report {
    double fraction;
    std::uint64_t done, total;
    std::string description;
};

}  // namespace

TEST(Download, RetriesWithGrowingPausesAndNamesTheLastError) {
    test::ScratchDataDir dir;
    auto client = std::make_shared<ScriptedClient>();
    client->failures = {"first", "second", "third"};
    std::vector<double> pauses;
    std::vector<Report> reports;
    DownloadOptions o;
    o.client = client;
    o.max_retries = 3;
    o.sleep = [&](std::chrono::duration<double> d) { pauses.push_back(d.count()); };
    o.progress = [&](double f, std::uint64_t d, std::uint64_t t, const std::string& s) { reports.push_back({f, d, t, s}); };
    try {
        download_model("small.en", o);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to download model 'small.en' after 3 attempts: third");
    }
    EXPECT_EQ(pauses, (std::vector<double>{2.0, 4.0}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].description, "retrying (2/3)");
    EXPECT_EQ(reports[1].description, "retrying (3/3)");
}

TEST(Download, PausesCapAtFifteenSecondsAndIncompleteCountsAsFailure) {
    test::ScratchDataDir dir;
    auto client = std::make_shared<ScriptedClient>();
    client->incomplete = true;
    std::vector<double> pauses;
    DownloadOptions o;
    o.client = client;
    o.sleep = [&](std::chrono::duration<double> d) { pauses.push_back(d.count()); };
    EXPECT_THROW(download_model("base.en", o), std::runtime_error);
    EXPECT_EQ(client->calls, 10);
    EXPECT_EQ(pauses, (std::vector<double>{2, 4, 6, 8, 10, 12, 14, 15, 15}));
}

TEST(Download, SuccessReportsProgressAndDone) {
    test::ScratchDataDir dir;
    auto client = std::make_shared<ScriptedClient>();
    std::vector<Report> reports;
    DownloadOptions o;
    o.client = client;
    o.progress = [&](double f, std::uint64_t d, std::uint64_t t, const std::string& s) {
        reports.push_back({f, d, t, s});
        throw std::runtime_error("a failing display is ignored");
    };
    const fs::path snap = download_model("tiny.en", o);
    EXPECT_TRUE(is_complete_snapshot(snap));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].fraction, 0.0);
    EXPECT_EQ(reports[1].fraction, 0.6);
    EXPECT_EQ(reports[2].fraction, 1.0);  // capped
    EXPECT_EQ(reports[2].done, 120u);
    EXPECT_EQ(reports[2].description, "tiny.en");
    EXPECT_EQ(reports[3].description, "done");

    // A complete copy is returned at once, without the client.
    reports.clear();
    o.client = std::make_shared<ScriptedClient>();
    o.progress = [&](double f, std::uint64_t d, std::uint64_t t, const std::string& s) { reports.push_back({f, d, t, s}); };
    EXPECT_EQ(download_model("tiny.en", o), snap);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].description, "already downloaded");
    EXPECT_EQ(std::static_pointer_cast<ScriptedClient>(o.client)->calls, 0);
}

TEST(Download, UnknownIdIsRefused) {
    test::ScratchDataDir dir;
    for (const char* bad : {"", "  ", "../../x/y", "bad id"}) {
        try {
            download_model(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unknown model id: ", 0), 0u) << e.what();
        }
    }
}
