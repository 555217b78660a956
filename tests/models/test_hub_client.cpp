// Downloads from a loopback HTTPS model hub that speaks the hub's interface.
#include "core/constants.hpp"
#include "models/download.hpp"
#include "models/hub_cache.hpp"
#include "support/bounded_run.hpp"
#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace loquanta;
using namespace loquanta::models;

namespace {

const std::string kRepo = "Systran/faster-whisper-tiny.en";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string git_blob_id(const std::string& content) {
    util::Digest d(util::Digest::Kind::Sha1);
    const std::string header = "blob " + std::to_string(content.size());
    d.update(std::string_view(header.c_str(), header.size() + 1));
    d.update(content);
    return d.hex();
}

struct FakeHub {
    std::string model_bin;
    std::string tokenizer = R"({"model": {"type": "BPE"}})";
    std::string config = R"({"alignment_heads": []})";
    test::HttpPeer peer{test::HttpPeer::Options{.tls = true}};

    FakeHub() {
        std::mt19937 rng(7);
        model_bin.resize(300000);
        for (auto& c : model_bin) c = static_cast<char>(rng());
        util::Json siblings = util::Json::array();
        siblings.push_back({{"rfilename", "model.bin"}, {"size", model_bin.size()}, {"blobId", "f00d"},
                            {"lfs", {{"sha256", util::sha256_hex(model_bin)}, {"size", model_bin.size()}}}});
        for (const auto* f : {&tokenizer, &config}) {
            siblings.push_back({{"rfilename", f == &tokenizer ? "tokenizer.json" : "config.json"},
                                {"size", f->size()}, {"blobId", git_blob_id(*f)}});
        }
        siblings.push_back({{"rfilename", "README.md"}, {"size", 3}, {"blobId", git_blob_id("abc")}});
        siblings.push_back({{"rfilename", "../../evil.json"}, {"size", 3}, {"blobId", git_blob_id("abc")}});
        peer.route("GET", "/api/models/" + kRepo + "/revision/main",
                   test::PeerReply::json({{"sha", kCommit}, {"siblings", siblings}}));
        serve("model.bin", {good_model()});
        serve("tokenizer.json", {test::PeerReply::text(tokenizer)});
        serve("config.json", {test::PeerReply::text(config)});
        ::setenv("HF_ENDPOINT", peer.url().c_str(), 1);
        ::setenv("LOQUANTA_CA_BUNDLE", peer.ca_bundle().c_str(), 1);
    }
    ~FakeHub() {
        ::unsetenv("HF_ENDPOINT");
        ::unsetenv("LOQUANTA_CA_BUNDLE");
    }
    test::PeerReply good_model() const {
        test::PeerReply r = test::PeerReply::text(model_bin);
        r.ranges = true;
        return r;
    }
    // Replaces the listing: model.bin announced with `size` (none when negative), plus the other files.
    void list(std::int64_t size, const util::Json& extra = util::Json::array()) {
        util::Json model = {{"rfilename", "model.bin"}, {"blobId", "f00d"},
                            {"lfs", {{"sha256", util::sha256_hex(model_bin)}}}};
        if (size >= 0) model["lfs"]["size"] = size;
        util::Json siblings = util::Json::array({model});
        for (const auto* f : {&tokenizer, &config})
            siblings.push_back({{"rfilename", f == &tokenizer ? "tokenizer.json" : "config.json"},
                                {"size", f->size()}, {"blobId", git_blob_id(*f)}});
        for (const auto& e : extra) siblings.push_back(e);
        peer.route("GET", "/api/models/" + kRepo + "/revision/main",
                   test::PeerReply::json({{"sha", kCommit}, {"siblings", siblings}}));
    }
    void serve(const std::string& file, const std::vector<test::PeerReply>& replies) {
        peer.route("GET", "/" + kRepo + "/resolve/" + kCommit + "/" + file, replies);
    }
    int count(const std::string& needle) {
        int n = 0;
        for (const auto& r : peer.requests()) n += r.path.find(needle) != std::string::npos;
        return n;
    }
};

DownloadOptions quick_options() {
    DownloadOptions o;
    o.max_retries = 3;
    o.sleep = [](std::chrono::duration<double>) {};
    return o;
}

}  // namespace

TEST(HubClient, DownloadsVerifiesAndLaysOutTheCache) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    test::ScratchDataDir dir;
    FakeHub hub;
    std::vector<double> fractions;
    DownloadOptions o = quick_options();
    o.progress = [&](double f, std::uint64_t, std::uint64_t, const std::string&) { fractions.push_back(f); };
    const fs::path snap = download_model("tiny.en", o);

    const fs::path folder = repo_folder(core::MODELS_DIR(), kRepo);
    EXPECT_EQ(snap, folder / "snapshots" / kCommit);
    EXPECT_TRUE(fs::is_symlink(snap / "model.bin"));
    EXPECT_EQ(fs::canonical(snap / "model.bin"), fs::canonical(folder / "blobs" / util::sha256_hex(hub.model_bin)));
    EXPECT_EQ(util::sha256_file(snap / "model.bin"), util::sha256_hex(hub.model_bin));
    EXPECT_TRUE(fs::exists(snap / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(snap / "README.md"));
    EXPECT_FALSE(fs::exists(dir.path() / "evil.json"));
    EXPECT_EQ(hub.count("evil"), 0);
    std::ifstream ref(folder / "refs" / "main");
    std::string commit;
    ref >> commit;
    EXPECT_EQ(commit, kCommit);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);

    // Complete now: no further request at all.
    hub.peer.clear();
    EXPECT_EQ(download_model("tiny.en", o), snap);
    EXPECT_TRUE(hub.peer.requests().empty());
}

TEST(HubClient, WrongBytesAreRefusedAndRetried) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    test::ScratchDataDir dir;
    FakeHub hub;
    std::string corrupt = hub.model_bin;
    corrupt[1000] ^= 1;
    hub.serve("model.bin", {test::PeerReply::text(corrupt), hub.good_model()});
    const fs::path snap = download_model("tiny.en", quick_options());
    EXPECT_EQ(util::sha256_file(snap / "model.bin"), util::sha256_hex(hub.model_bin));
    EXPECT_EQ(hub.count("/resolve/" + kCommit + "/model.bin"), 2);

    // Always wrong: never "complete".
    test::ScratchDataDir other;
    hub.serve("model.bin", {test::PeerReply::text(corrupt)});
    EXPECT_THROW(download_model("tiny.en", quick_options()), std::runtime_error);
    EXPECT_FALSE(is_downloaded("tiny.en"));
}

TEST(HubClient, InterruptedDownloadResumesWithRange) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    test::ScratchDataDir dir;
    FakeHub hub;
    test::PeerReply cut = hub.good_model();
    cut.cut = 120000;
    test::PeerReply error = test::PeerReply::text("busy", 500);
    hub.serve("model.bin", {cut, error, hub.good_model()});
    const fs::path snap = download_model("tiny.en", quick_options());
    EXPECT_EQ(util::sha256_file(snap / "model.bin"), util::sha256_hex(hub.model_bin));
    const auto requests = hub.peer.requests();
    std::vector<std::string> ranges;
    for (const auto& r : requests)
        if (r.path.find("model.bin") != std::string::npos) ranges.push_back(r.header("Range").value_or(""));
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[2], "bytes=120000-");
}

TEST(HubClient, UnreachableHubFailsAfterRetries) {
    test::ScratchDataDir dir;
    ::setenv("HF_ENDPOINT", ("https://127.0.0.1:" + std::to_string(test::unused_port())).c_str(), 1);
    try {
        download_model("tiny.en", quick_options());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("after 3 attempts: listing Systran/faster-whisper-tiny.en failed"),
                  std::string::npos)
            << e.what();
    }
    ::unsetenv("HF_ENDPOINT");
}

TEST(HubClient, FilesInSubFoldersLinkToTheirBlobs) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    test::ScratchDataDir dir;
    FakeHub hub;
    const std::string nested = R"({"nested": true})";
    hub.list(static_cast<std::int64_t>(hub.model_bin.size()),
             util::Json::array({{{"rfilename", "onnx/config.json"}, {"size", nested.size()}, {"blobId", git_blob_id(nested)}},
                                {{"rfilename", "a/b/c/added_tokens.json"}, {"size", 2}, {"blobId", git_blob_id("{}")}}}));
    hub.serve("onnx/config.json", {test::PeerReply::text(nested)});
    hub.serve("a/b/c/added_tokens.json", {test::PeerReply::text("{}")});
    const auto outcome = test::run_bounded([] {
        const fs::path snap = download_model("tiny.en", quick_options());
        return test::read_text(snap / "onnx" / "config.json") + "|" + test::read_text(snap / "a/b/c/added_tokens.json") +
               "|" + fs::read_symlink(snap / "onnx" / "config.json").string();
    }, test::kOneGigabyte, 30);
    ASSERT_TRUE(outcome.returned()) << outcome.text;
    EXPECT_EQ(outcome.text, nested + "|{}|../../../blobs/" + git_blob_id(nested));
}

// Servers that never finish a file: each attempt ends at the announced size
// or the minimum rate, in bounded time and memory.
TEST(HubClient, RunawayAndDrippingBodiesFail) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    struct Case {
        const char* what;
        std::int64_t announced;  // -1: no size in the listing
        test::PeerReply reply;
        const char* error;
    };
    FakeHub hub;
    test::PeerReply endless = test::PeerReply::text(std::string(65536, 'e'));
    endless.endless = true;
    test::PeerReply drip = hub.good_model();
    drip.chunk_size = 16;
    drip.chunk_delay = 0.4;
    const auto real = static_cast<std::int64_t>(hub.model_bin.size());
    const Case cases[] = {
        {"an endless body", real, endless, "the server sent more than the announced 300000 bytes"},
        {"more than announced", real - 1, hub.good_model(), "more than the announced 299999 bytes"},
        {"less than announced", real + 1, hub.good_model(), "has 300000 bytes, not the announced 300001"},
        {"no size announced", -1, hub.good_model(), "has no valid size for model.bin"},
        {"a dripping body", real, drip, "less than 2000 bytes/s for 2 s"},
    };
    for (const auto& c : cases) {
        test::ScratchDataDir dir;
        hub.list(c.announced);
        hub.serve("model.bin", {c.reply});
        const auto outcome = test::run_bounded([] {
            DownloadOptions o = quick_options();
            o.max_retries = 1;
            o.client = make_hub_client({.min_rate_window = 2, .min_bytes_per_second = 2000});
            download_model("tiny.en", o);
            return std::string("downloaded");
        }, test::kOneGigabyte, 20);
        ASSERT_TRUE(outcome.returned()) << c.what << ": " << outcome.text;
        EXPECT_NE(outcome.text.find(c.error), std::string::npos) << c.what << ": " << outcome.text;
        EXPECT_FALSE(is_downloaded("tiny.en")) << c.what;
        // Never more on disk than was announced.
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(repo_folder(core::MODELS_DIR(), kRepo), ec)) {
            if (e.is_regular_file() && c.announced >= 0) {
                EXPECT_LE(e.file_size(), static_cast<std::uintmax_t>(c.announced)) << c.what << ": " << e.path();
            }
        }
    }
}
