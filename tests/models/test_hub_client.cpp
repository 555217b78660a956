// Downloads from a loopback HTTPS model hub that speaks the hub's interface.
#include "core/constants.hpp"
#include "models/download.hpp"
#include "models/hub_cache.hpp"
#include "support/bounded_run.hpp"
#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "util/hash.hpp"
#include "util/http.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// One file of a fake repository; large files are announced as kept in LFS
// (SHA-256), small ones by their git blob id, as the hub does.
struct FakeFile {
    std::string name;
    std::string content;
    bool lfs = false;
};

util::Json tree_entry(const FakeFile& f, std::optional<std::int64_t> announced) {
    util::Json e = {{"type", "file"}, {"path", f.name}, {"oid", git_blob_id(f.content)}};
    if (f.lfs) {
        e["oid"] = "1e7baf5bbfa9d1a6d697342c1c1b25fee856d1a7";  // the pointer's blob id, not the content's
        e["lfs"] = {{"oid", util::sha256_hex(f.content)}, {"pointerSize", 134}};
        if (announced) e["lfs"]["size"] = *announced;
    }
    if (announced) e["size"] = *announced;
    return e;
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
        list(static_cast<std::int64_t>(model_bin.size()),
             util::Json::array({tree_entry({"README.md", "abc"}, 3),
                                tree_entry({"../../evil.json", "abc"}, 3),
                                {{"type", "directory"}, {"path", "onnx"}, {"oid", git_blob_id("")}}}));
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
    // Publishes `repo` at kCommit with these tree entries.
    void publish(const std::string& repo, const util::Json& entries) {
        peer.route("GET", "/api/models/" + repo + "/revision/main", test::PeerReply::json({{"sha", kCommit}}));
        peer.route("GET", "/api/models/" + repo + "/tree/" + kCommit, test::PeerReply::json(entries));
    }
    // Publishes `repo` with `files`, each served with its content.
    void publish(const std::string& repo, const std::vector<FakeFile>& files) {
        util::Json entries = util::Json::array();
        for (const auto& f : files) {
            entries.push_back(tree_entry(f, static_cast<std::int64_t>(f.content.size())));
            peer.route("GET", "/" + repo + "/resolve/" + kCommit + "/" + f.name, test::PeerReply::text(f.content));
        }
        publish(repo, entries);
    }
    // Replaces the conversion's listing: model.bin announced with `size` (none when negative), plus the other files.
    void list(std::int64_t size, const util::Json& extra = util::Json::array()) {
        util::Json entries = util::Json::array(
            {tree_entry({"model.bin", model_bin, true}, size >= 0 ? std::optional(size) : std::nullopt),
             tree_entry({"tokenizer.json", tokenizer}, static_cast<std::int64_t>(tokenizer.size())),
             tree_entry({"config.json", config}, static_cast<std::int64_t>(config.size()))});
        for (const auto& e : extra) entries.push_back(e);
        publish(kRepo, entries);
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

// The client itself takes whatever the selection picks, however deep; a
// model download picks top-level files only.
TEST(HubClient, FilesInSubFoldersLinkToTheirBlobs) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    test::ScratchDataDir dir;
    FakeHub hub;
    const std::string nested = R"({"nested": true})";
    hub.list(static_cast<std::int64_t>(hub.model_bin.size()),
             util::Json::array({tree_entry({"onnx/config.json", nested}, static_cast<std::int64_t>(nested.size())),
                                tree_entry({"a/b/c/added_tokens.json", "{}"}, 2)}));
    hub.serve("onnx/config.json", {test::PeerReply::text(nested)});
    hub.serve("a/b/c/added_tokens.json", {test::PeerReply::text("{}")});
    const auto outcome = test::run_bounded(
        [] {
            const FileSelection nested_only = [](const std::vector<std::string>& names) {
                std::vector<std::string> out;
                for (const auto& n : names)
                    if (n.find('/') != std::string::npos) out.push_back(n);
                return out;
            };
            const fs::path snap =
                make_hub_client()->snapshot_download(kRepo, core::MODELS_DIR(), nested_only, 4, nullptr, {});
            return test::read_text(snap / "onnx" / "config.json") + "|" +
                   test::read_text(snap / "a/b/c/added_tokens.json") + "|" +
                   fs::read_symlink(snap / "onnx" / "config.json").string() + "|" +
                   (fs::exists(snap / "model.bin") ? "model.bin" : "");
        },
        test::kOneGigabyte, 30);
    ASSERT_TRUE(outcome.returned()) << outcome.text;
    EXPECT_EQ(outcome.text, nested + "|{}|../../../blobs/" + git_blob_id(nested) + "|");
}

// The conversion refused (403, 404) or without usable files: the original
// checkpoint is fetched, only the files the recogniser reads, each verified.
// A conversion that fails otherwise is retried, never replaced.
TEST(HubClient, FallsBackToTheOriginalCheckpoint) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    const std::string original = "openai/whisper-tiny.en";
    FakeHub hub;
    std::string weights(200000, '\0');
    std::mt19937 rng(3);
    for (auto& c : weights) c = static_cast<char>(rng());
    const std::vector<FakeFile> files = {
        {"config.json", R"({"model_type": "whisper"})"},
        {"generation_config.json", "{}"},
        {"preprocessor_config.json", "{}"},
        {"tokenizer.json", "{}"},
        {"vocab.json", "{}"},
        {"merges.txt", "#version: 0.2"},
        {"model.safetensors", weights, true},
        {"pytorch_model.bin", "torch", true},
        {"tf_model.h5", "tf", true},
        {"README.md", "readme"},
    };
    hub.publish(original, files);

    struct Case {
        const char* what;
        std::vector<test::PeerReply> conversion_listing;
        bool falls_back;
    };
    const Case cases[] = {
        {"403", {test::PeerReply::text("Container policy allows only some Hugging Face models", 403)}, true},
        {"404", {test::PeerReply::text("Repository not found", 404)}, true},
        {"no usable files", {test::PeerReply::json({{"sha", kCommit}})}, true},
        {"a server error", {test::PeerReply::text("busy", 503)}, false},
    };
    for (const auto& c : cases) {
        test::ScratchDataDir dir;
        hub.list(static_cast<std::int64_t>(hub.model_bin.size()));
        if (std::string(c.what) == "no usable files")
            hub.peer.route("GET", "/api/models/" + kRepo + "/tree/" + kCommit,
                           test::PeerReply::json(util::Json::array({tree_entry({"README.md", "abc"}, 3)})));
        else
            hub.peer.route("GET", "/api/models/" + kRepo + "/revision/main", c.conversion_listing);
        hub.peer.clear();
        const auto outcome = test::run_bounded(
            [] {
                DownloadOptions o = quick_options();
                o.max_retries = 2;
                try {
                    return download_model("tiny.en", o).string();
                } catch (const std::exception& e) {
                    return std::string("failed: ") + e.what();
                }
            },
            test::kOneGigabyte, 30);
        ASSERT_TRUE(outcome.returned()) << c.what << ": " << outcome.text;
        if (!c.falls_back) {
            EXPECT_NE(outcome.text.find("after 2 attempts: listing " + kRepo + " failed: HTTP 503"), std::string::npos)
                << c.what << ": " << outcome.text;
            EXPECT_EQ(hub.count(original), 0) << c.what;
            continue;
        }
        const fs::path snap = repo_folder(core::MODELS_DIR(), original) / "snapshots" / kCommit;
        EXPECT_EQ(outcome.text, snap.string()) << c.what;
        EXPECT_EQ(local_model_path("tiny.en"), snap) << c.what;
        std::vector<std::string> fetched;
        for (const auto& e : fs::directory_iterator(snap)) fetched.push_back(e.path().filename().string());
        std::sort(fetched.begin(), fetched.end());
        EXPECT_EQ(fetched, (std::vector<std::string>{"config.json", "generation_config.json", "model.safetensors",
                                                     "preprocessor_config.json", "tokenizer.json"}))
            << c.what;
        EXPECT_EQ(util::sha256_file(snap / "model.safetensors"), util::sha256_hex(weights)) << c.what;
        EXPECT_EQ(hub.count("pytorch_model.bin") + hub.count("tf_model.h5") + hub.count("vocab.json"), 0) << c.what;
    }

    // Wrong bytes from the original are refused like any other.
    test::ScratchDataDir dir;
    hub.peer.route("GET", "/api/models/" + kRepo + "/revision/main", test::PeerReply::text("no", 403));
    std::string corrupt = weights;
    corrupt[5] ^= 1;
    hub.peer.route("GET", "/" + original + "/resolve/" + kCommit + "/model.safetensors",
                   test::PeerReply::text(corrupt));
    DownloadOptions o = quick_options();
    o.max_retries = 2;
    try {
        download_model("tiny.en", o);
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("model.safetensors does not match its published checksum"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(is_downloaded("tiny.en"));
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
        {"no size announced", -1, hub.good_model(), "has no valid size or hash for model.bin"},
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

// Once against the real hub (or the cache standing in for it): the original
// checkpoint's small files arrive verified against the published hashes, and
// a refused repository is reported as such. Needs the hub; skipped without it
// when run by hand, a failure in CI.
TEST(HubClient, RealHubServesTheOriginalAndRefusalsAreRecognised) {
    ::unsetenv("HF_ENDPOINT");
    util::HttpRequest probe;
    probe.url = "https://huggingface.co/api/models/openai/whisper-tiny.en/revision/main";
    probe.timeout = 20.0;
    if (!util::http_request(probe).replied()) {
        if (test::in_ci()) FAIL() << "the model hub (https://huggingface.co) cannot be reached";
        GTEST_SKIP() << "the model hub (https://huggingface.co) cannot be reached";
    }
    test::ScratchDataDir dir;
    const FileSelection configs = [](const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& n : names)
            if (n == "config.json" || n == "generation_config.json" || n == "preprocessor_config.json")
                out.push_back(n);
        return out;
    };
    const auto client = make_hub_client();
    const fs::path snap = client->snapshot_download("openai/whisper-tiny.en", core::MODELS_DIR(), configs, 4, nullptr, {});
    for (const char* name : {"config.json", "generation_config.json", "preprocessor_config.json"})
        EXPECT_TRUE(fs::is_symlink(snap / name)) << name;
    EXPECT_NE(test::read_text(snap / "config.json").find("\"model_type\": \"whisper\""), std::string::npos);

    // The conversions are refused here, which is what makes a download fall
    // back; where the hub serves them the call simply succeeds.
    try {
        client->snapshot_download("Systran/faster-whisper-tiny.en", core::MODELS_DIR(), configs, 4, nullptr, {});
    } catch (const RepoUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP 40"), std::string::npos) << e.what();
    }
}

// Downloads that end at once, before a byte of the model is written: the hub
// cannot be reached at all, or a file is refused for its size. Each leaves
// nothing behind and makes no second attempt.
TEST(HubClient, HopelessDownloadsStopAtOnceAndLeaveNothing) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    struct Case {
        const char* what;
        bool offline;                   // the hub's name does not resolve
        std::int64_t announced;         // model.bin's size in the listing
        std::uint64_t reserve;          // free space that must stay
        DownloadStopped::Reason reason;
        const char* message;
    };
    FakeHub hub;
    const auto real = static_cast<std::int64_t>(hub.model_bin.size());
    const Case cases[] = {
        {"offline", true, real, 0, DownloadStopped::Reason::Offline, "You appear to be offline"},
        // tiny.en is about 75 MB: 10 GB is no model of that name.
        {"far larger than the model", false, std::int64_t(10) << 30, 0, DownloadStopped::Reason::Refused,
         "far more than this model needs"},
        {"larger than the free space", false, real, std::uint64_t(1) << 60, DownloadStopped::Reason::Refused,
         "Not enough disk space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDataDir dir;
        hub.list(c.announced);
        hub.serve("model.bin", {hub.good_model()});
        if (c.offline) ::setenv("HF_ENDPOINT", "https://hub.loquanta-offline.invalid", 1);
        else ::setenv("HF_ENDPOINT", hub.peer.url().c_str(), 1);
        const int before = hub.count("/model.bin");
        int pauses = 0;
        DownloadOptions o = quick_options();
        o.max_retries = 10;
        o.sleep = [&pauses](std::chrono::duration<double>) { ++pauses; };
        o.free_space_reserve = c.reserve;
        const auto start = std::chrono::steady_clock::now();
        try {
            download_model("tiny.en", o);
            ADD_FAILURE() << "downloaded";
        } catch (const DownloadStopped& e) {
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(pauses, 0);
        EXPECT_EQ(hub.count("/model.bin"), before);
        EXPECT_FALSE(fs::exists(repo_folder(core::MODELS_DIR(), kRepo)));
    }
    ::setenv("HF_ENDPOINT", hub.peer.url().c_str(), 1);
}

// A cancel mid-transfer ends the download at once and removes what it wrote;
// so does a download whose retries are all used up.
TEST(HubClient, CancelledAndFailedDownloadsRemoveTheirPartialFiles) {
    LOQUANTA_REQUIRE_RIG("tls_ca");
    FakeHub hub;
    {
        test::ScratchDataDir dir;
        test::PeerReply slow = hub.good_model();
        slow.chunk_size = 4096;
        slow.chunk_delay = 0.05;
        hub.serve("model.bin", {slow});
        std::atomic<bool> cancel{false};
        DownloadOptions o = quick_options();
        o.progress = [&cancel](double, std::uint64_t done, std::uint64_t, const std::string&) {
            if (done > 20000) cancel = true;
        };
        o.cancelled = [&cancel] { return cancel.load(); };
        const auto start = std::chrono::steady_clock::now();
        try {
            download_model("tiny.en", o);
            ADD_FAILURE() << "downloaded";
        } catch (const DownloadStopped& e) {
            EXPECT_EQ(e.reason(), DownloadStopped::Reason::Cancelled);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_FALSE(fs::exists(repo_folder(core::MODELS_DIR(), kRepo)));
    }
    {
        test::ScratchDataDir dir;
        test::PeerReply cut = hub.good_model();
        cut.cut = 20000;  // three resumed attempts still fall short
        hub.serve("model.bin", {cut});
        EXPECT_THROW(download_model("tiny.en", quick_options()), std::runtime_error);
        EXPECT_FALSE(fs::exists(repo_folder(core::MODELS_DIR(), kRepo)));
    }
    {
        // An earlier, complete model in the same folder stays; only the partial file goes.
        test::ScratchDataDir dir;
        const fs::path blobs = repo_folder(core::MODELS_DIR(), kRepo) / "blobs";
        fs::create_directories(blobs);
        std::ofstream(blobs / "keep") << "x";
        test::PeerReply cut = hub.good_model();
        cut.cut = 20000;  // three resumed attempts still fall short
        hub.serve("model.bin", {cut});
        EXPECT_THROW(download_model("tiny.en", quick_options()), std::runtime_error);
        EXPECT_TRUE(fs::exists(blobs / "keep"));
        for (const auto& e : fs::directory_iterator(blobs)) EXPECT_NE(e.path().extension(), ".incomplete") << e.path();
    }
}
