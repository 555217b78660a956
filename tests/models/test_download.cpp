#include "core/constants.hpp"
#include "models/download.hpp"
#include "models/hub_cache.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace loquanta;
using namespace loquanta::models;

namespace {

// A download client whose attempts fail with the given errors, then write a
// complete snapshot. A failure starting with "refused" is the hub refusing
// the repository.
class ScriptedClient : public SnapshotClient {
public:
    std::vector<std::string> failures;
    bool incomplete = false;
    int calls = 0;
    std::vector<std::string> repos;  // asked for, in order

    fs::path snapshot_download(const std::string& repo, const fs::path& root, const FileSelection& select,
                               int max_workers, const ProgressHook* progress, const SnapshotLimits&) override {
        EXPECT_EQ(max_workers, 4);
        EXPECT_EQ(select({"model.bin", "tokenizer.json"}), (std::vector<std::string>{"model.bin", "tokenizer.json"}));
        repos.push_back(repo);
        const std::size_t n = static_cast<std::size_t>(calls++);
        if (n < failures.size()) {
            if (failures[n].rfind("refused", 0) == 0) throw RepoUnavailable(failures[n] + " " + repo);
            throw std::runtime_error(failures[n]);
        }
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

// A refused or empty conversion moves on to the original checkpoint within
// the same attempt; a transfer failure is retried on the same source.
TEST(Download, FallsBackOnlyWhenTheHubRefuses) {
    struct Case {
        const char* what;
        std::vector<std::string> failures;
        std::vector<std::string> repos;
        std::vector<double> pauses;
    };
    const std::string conversion = "Systran/faster-whisper-tiny.en", original = "openai/whisper-tiny.en";
    const Case cases[] = {
        {"refused at once", {"refused"}, {conversion, original}, {}},
        {"time-out, then refused", {"timed out", "refused"}, {conversion, conversion, original}, {2.0}},
        {"refused, then the original breaks once", {"refused", "broken"}, {conversion, original, original}, {2.0}},
    };
    for (const auto& c : cases) {
        test::ScratchDataDir dir;
        auto client = std::make_shared<ScriptedClient>();
        client->failures = c.failures;
        std::vector<double> pauses;
        DownloadOptions o;
        o.client = client;
        o.sleep = [&](std::chrono::duration<double> d) { pauses.push_back(d.count()); };
        const fs::path snap = download_model("tiny.en", o);
        EXPECT_EQ(client->repos, c.repos) << c.what;
        EXPECT_EQ(pauses, c.pauses) << c.what;
        EXPECT_EQ(local_model_path("tiny.en"), snap) << c.what;
    }

    // Every source refused: no retries, the error names both refusals.
    test::ScratchDataDir dir;
    auto client = std::make_shared<ScriptedClient>();
    client->failures = {"refused", "refused"};
    DownloadOptions o;
    o.client = client;
    o.sleep = [](std::chrono::duration<double>) { FAIL() << "no pause expected"; };
    try {
        download_model("tiny.en", o);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Model 'tiny.en' is not available from the hub: refused " + conversion + "; refused " + original);
    }
    EXPECT_EQ(client->calls, 2);
}

TEST(Download, ModelFolderGivenByPath) {
    test::ScratchDataDir dir;
    const fs::path folder = dir.path() / "my-model";
    fs::create_directories(folder);
    EXPECT_THROW(download_model(folder.string()), std::runtime_error);
    for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) std::ofstream(folder / name) << "x";
    auto client = std::make_shared<ScriptedClient>();
    DownloadOptions o;
    o.client = client;
    EXPECT_EQ(download_model(folder.string(), o), folder);
    EXPECT_EQ(client->calls, 0);
}

// Only the files the recogniser reads; other weight formats never.
TEST(Download, SelectsTheFilesOfEitherLayout) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        Names listed;
        Names chosen;
    };
    const Names transformers_extras = {
        "README.md",       "pytorch_model.bin",       "tf_model.h5",          "flax_model.msgpack",
        "normalizer.json", "special_tokens_map.json", "tokenizer_config.json"};
    auto with_extras = [&](Names names) {
        names.insert(names.end(), transformers_extras.begin(), transformers_extras.end());
        return names;
    };
    const Case cases[] = {
        {"a conversion",
         {"README.md", "config.json", "model.bin", "tokenizer.json", "vocabulary.txt", "preprocessor_config.json"},
         {"model.bin", "config.json", "preprocessor_config.json", "tokenizer.json", "vocabulary.txt"}},
        {"a conversion without a tokenizer", {"config.json", "model.bin"}, {}},
        {"an original checkpoint",
         with_extras({"added_tokens.json", "config.json", "generation_config.json", "merges.txt", "model.safetensors",
                      "preprocessor_config.json", "tokenizer.json", "vocab.json"}),
         {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json", "model.safetensors"}},
        {"vocab and merges without tokenizer.json",
         with_extras({"added_tokens.json", "config.json", "merges.txt", "model.safetensors", "vocab.json"}),
         {"config.json", "vocab.json", "merges.txt", "added_tokens.json", "model.safetensors"}},
        {"sharded weights",
         {"config.json", "tokenizer.json", "model.safetensors.index.json", "model-00001-of-00002.safetensors",
          "model-00002-of-00002.safetensors", "model.fp32-00001-of-00002.safetensors", "onnx/model.safetensors"},
         {"config.json", "tokenizer.json", "model.safetensors.index.json", "model-00001-of-00002.safetensors",
          "model-00002-of-00002.safetensors"}},
        {"weights only in other formats", with_extras({"config.json", "tokenizer.json"}), {}},
        {"no tokenizer", {"config.json", "model.safetensors", "vocab.json"}, {}},
        {"no config", {"tokenizer.json", "model.safetensors"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(select_model_files(c.listed), c.chosen) << c.what;
}
