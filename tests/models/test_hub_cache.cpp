#include "core/constants.hpp"
#include "models/hub_cache.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace loquanta;
using namespace loquanta::models;

namespace {

void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// A snapshot under `root` with the given files ("name" -> size; a size of
// -1 makes a link to a missing blob).
fs::path make_snapshot(const fs::path& root, const std::string& repo, const std::string& rev,
                       const std::vector<std::pair<std::string, long>>& files) {
    const fs::path snap = repo_folder(root, repo) / "snapshots" / rev;
    fs::create_directories(snap);
    for (const auto& [name, size] : files) {
        if (size < 0) fs::create_symlink("../../blobs/missing", snap / name);
        else write_bytes(snap / name, static_cast<std::size_t>(size));
    }
    return snap;
}

class HubCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HF_HUB_CACHE", (dir_.path() / "hub").c_str(), 1);
        fs::create_directories(core::MODELS_DIR());
    }
    void TearDown() override { ::unsetenv("HF_HUB_CACHE"); }
    test::ScratchDataDir dir_;
};

}  // namespace

TEST_F(HubCacheTest, StandardCacheFollowsEnvironment) {
    EXPECT_EQ(standard_hub_cache(), dir_.path() / "hub");
    ::unsetenv("HF_HUB_CACHE");
    ::setenv("HF_HOME", "/srv/hf", 1);
    EXPECT_EQ(standard_hub_cache(), fs::path("/srv/hf/hub"));
    ::unsetenv("HF_HOME");
    EXPECT_EQ(standard_hub_cache(), core::home_dir() / ".cache/huggingface/hub");
    EXPECT_EQ(lookup_roots(fs::path("/x")), (std::vector<fs::path>{"/x"}));
    EXPECT_EQ(write_root(std::nullopt), core::MODELS_DIR());
}

// Either source of a catalog model, in either layout, counts once complete;
// the same folder given by path counts the same.
TEST_F(HubCacheTest, CompletenessRules) {
    const fs::path root = core::MODELS_DIR();
    const std::string conversion = "Systran/faster-whisper-small.en";
    const std::string original = "openai/whisper-small.en";
    const std::string two_shards =
        R"({"weight_map": {"a": "model-00001-of-00002.safetensors", "b": "model-00002-of-00002.safetensors"}})";
    struct Case {
        std::string repo;
        std::vector<std::pair<std::string, long>> files;
        bool complete;
        std::string index = {};  // model.safetensors.index.json when not empty
    };
    const Case cases[] = {
        {conversion, {{"model.bin", 10}, {"tokenizer.json", 2}}, true},
        {conversion, {{"model.bin", 10}, {"vocabulary.txt", 2}}, true},
        {conversion, {{"model.bin", 0}, {"tokenizer.json", 2}}, false},   // empty weights
        {conversion, {{"model.bin", 10}, {"config.json", 2}}, false},     // no tokenizer or vocabulary
        {conversion, {{"model.bin", -1}, {"tokenizer.json", 2}}, false},  // dangling link: a download must repair it
        {original, {{"config.json", 2}, {"tokenizer.json", 2}, {"model.safetensors", 10}}, true},
        {original, {{"config.json", 2}, {"vocab.json", 2}, {"merges.txt", 2}, {"model.safetensors", 10}}, true},
        {original, {{"config.json", 2}, {"vocab.json", 2}, {"model.safetensors", 10}}, false},  // no merges
        {original, {{"tokenizer.json", 2}, {"model.safetensors", 10}}, false},                  // no config
        {original, {{"config.json", 2}, {"tokenizer.json", 2}, {"model.safetensors", 0}}, false},
        {original, {{"config.json", 2}, {"tokenizer.json", 2}, {"pytorch_model.bin", 10}}, false},
        {original,
         {{"config.json", 2},
          {"tokenizer.json", 2},
          {"model-00001-of-00002.safetensors", 5},
          {"model-00002-of-00002.safetensors", 5}},
         true,
         two_shards},
        {original,
         {{"config.json", 2}, {"tokenizer.json", 2}, {"model-00001-of-00002.safetensors", 5}},
         false,
         two_shards},
        {original,
         {{"config.json", 2}, {"tokenizer.json", 2}, {"x.safetensors", 5}},
         false,
         R"({"weight_map": {"a": "../x.safetensors"}})"},
        {original, {{"config.json", 2}, {"tokenizer.json", 2}}, false, "not json"},
    };
    int i = 0;
    for (const auto& c : cases) {
        fs::remove_all(repo_folder(root, conversion));
        fs::remove_all(repo_folder(root, original));
        const fs::path snap = make_snapshot(root, c.repo, "rev" + std::to_string(i++), c.files);
        if (!c.index.empty()) std::ofstream(snap / "model.safetensors.index.json") << c.index;
        EXPECT_EQ(is_downloaded("small.en"), c.complete) << i;
        EXPECT_EQ(model_disk_size_mb("small.en").has_value(), c.complete) << i;
        EXPECT_EQ(local_model_path(snap.string()), c.complete ? std::optional(snap) : std::nullopt) << i;
        EXPECT_EQ(is_downloaded(c.repo), c.complete) << i;  // a repository id stands for itself
    }
}

TEST_F(HubCacheTest, ConversionIsPreferredAndListingNamesTheSourceFound) {
    const fs::path root = core::MODELS_DIR();
    const fs::path original =
        make_snapshot(root, "openai/whisper-base.en", "o",
                      {{"config.json", 1}, {"tokenizer.json", 1}, {"model.safetensors", 2097152}});
    auto installed = list_installed();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].id, "base.en");
    EXPECT_EQ(installed[0].repo, "openai/whisper-base.en");
    EXPECT_EQ(installed[0].path, original);
    EXPECT_EQ(installed[0].disk_mb, 2.0);

    const fs::path conversion =
        make_snapshot(root, "Systran/faster-whisper-base.en", "c", {{"model.bin", 1048576}, {"tokenizer.json", 1}});
    EXPECT_EQ(local_model_path("base.en"), conversion);
    installed = list_installed();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].repo, "Systran/faster-whisper-base.en");
    EXPECT_EQ(model_disk_size_mb("base.en"), 1.0);
    EXPECT_EQ(model_disk_size_mb(original.string()), 2.0);

    // Deleting the model removes both sources' folders; a folder given by
    // path is the user's and is never deleted.
    EXPECT_THROW(delete_model(original.string()), std::invalid_argument);
    EXPECT_TRUE(fs::exists(original));
    EXPECT_TRUE(delete_model("base.en"));
    EXPECT_FALSE(fs::exists(repo_folder(root, "openai/whisper-base.en")));
    EXPECT_FALSE(fs::exists(repo_folder(root, "Systran/faster-whisper-base.en")));
}

TEST_F(HubCacheTest, NewerIncompleteSnapshotDoesNotHideOlderCompleteOne) {
    const std::string repo = "Systran/faster-whisper-base.en";
    const fs::path old_snap = make_snapshot(core::MODELS_DIR(), repo, "old", {{"model.bin", 5}, {"tokenizer.json", 1}});
    fs::last_write_time(old_snap, fs::file_time_type::clock::now() - std::chrono::hours(1));
    make_snapshot(core::MODELS_DIR(), repo, "new", {{"config.json", 1}});
    EXPECT_EQ(local_model_path("base.en"), old_snap);
}

TEST_F(HubCacheTest, DiskSizeCountsSharedBlobsOnce) {
    const std::string repo = "Systran/faster-whisper-tiny.en";
    const fs::path folder = repo_folder(core::MODELS_DIR(), repo);
    write_bytes(folder / "blobs" / "aaa", 3 * 1048576);
    write_bytes(folder / "blobs" / "bbb", 1048576 / 4);
    const fs::path snap = folder / "snapshots" / "r1";
    fs::create_directories(snap);
    fs::create_symlink("../../blobs/aaa", snap / "model.bin");
    fs::create_symlink("../../blobs/aaa", snap / "model-copy.bin");
    fs::create_symlink("../../blobs/bbb", snap / "tokenizer.json");
    EXPECT_EQ(model_disk_size_mb("tiny.en"), 3.2);  // 3.25 rounds half to even
    const auto installed = list_installed();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].id, "tiny.en");
    EXPECT_EQ(installed[0].path, snap);
}

TEST_F(HubCacheTest, DeleteRemovesEveryRootAndNothingElse) {
    const std::string repo = "Systran/faster-whisper-small.en";
    make_snapshot(core::MODELS_DIR(), repo, "a", {{"model.bin", 1}, {"tokenizer.json", 1}});
    make_snapshot(dir_.path() / "hub", repo, "b", {{"model.bin", 1}, {"tokenizer.json", 1}});
    write_bytes(core::MODELS_DIR() / "keep.txt", 1);
    EXPECT_TRUE(delete_model("small.en"));
    EXPECT_FALSE(fs::exists(repo_folder(core::MODELS_DIR(), repo)));
    EXPECT_FALSE(fs::exists(repo_folder(dir_.path() / "hub", repo)));
    EXPECT_TRUE(fs::exists(core::MODELS_DIR() / "keep.txt"));
    EXPECT_FALSE(delete_model("small.en"));
    // Ids that would leave the cache root are refused.
    for (const char* bad : {"../../etc", "x/../..", "/home/user/model"})
        EXPECT_THROW(delete_model(bad), std::invalid_argument) << bad;
    EXPECT_FALSE(is_downloaded("../../etc"));
}

TEST_F(HubCacheTest, UnreadableCacheIsNotDownloaded) {
    EXPECT_FALSE(is_downloaded("small.en"));
    EXPECT_FALSE(model_disk_size_mb("small.en"));
    EXPECT_TRUE(list_installed(fs::path("/nonexistent/root")).empty());
}
