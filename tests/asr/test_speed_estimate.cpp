// The measured speed estimate: real timings on random weights, the cache
// (hit, stale key, damaged file), unknown ids and the time budget.

#include "asr/speed_estimate.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

namespace loquanta::asr {
namespace {

namespace fs = std::filesystem;

fs::path temp_cache() {
    const fs::path dir = fs::temp_directory_path() / ("loquanta-speed-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "estimates" / "speed.json";
}

util::Json read_json(const fs::path& path) {
    const util::ReadResult file = util::read_file(path);
    EXPECT_TRUE(file.data) << path;
    const util::JsonParseResult parsed = util::parse_json(file.data.value_or(""));
    return parsed.value.value_or(util::Json());
}

TEST(SpeedEstimate, KnowsTheCatalogShapes) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"tiny.en", 51864}, {"base", 51865}, {"Small.EN", 51864}, {"distil-small.en", 51864},
        {"large-v3", 51866}, {"distil-large-v3", 51866}, {"Systran/faster-whisper-medium.en", 51864},
    };
    for (const auto& [id, vocab] : cases) {
        const auto shape = model_shape(id);
        ASSERT_TRUE(shape) << id;
        EXPECT_EQ(shape->vocab_size, vocab) << id;
    }
    EXPECT_EQ(model_shape("distil-large-v3")->decoder_layers, 2);
    EXPECT_EQ(model_shape("large-v3")->n_mels, 128);
    for (const char* unknown : {"", "huge", "large-v3.en", "tiny.de", "../tiny"}) EXPECT_FALSE(model_shape(unknown)) << unknown;
    for (const auto& [seconds, shown] : std::vector<std::pair<double, std::string>>{
             {0.66, "0.7"}, {0.095, "0.1"}, {12.34, "12.3"}, {0.094, "0.09"}, {0.042, "0.04"}, {0.001, "0.01"}})
        EXPECT_EQ(format_speed_estimate(seconds), "\xE2\x89\x88 " + shown + " s per 5 s of speech on this PC") << seconds;
}

TEST(SpeedEstimate, MeasuresCachesAndMeasuresAgainForANewBuild) {
    const fs::path cache = temp_cache();
    SpeedEstimateRequest request;
    request.model_ids = {"tiny", "no-such-model"};
    request.threads = 1;
    request.cache_file = cache;
    request.version = "1.0-test";

    const std::map<std::string, double> first = estimate_speeds(request);
    ASSERT_EQ(first.size(), 1u);  // the unknown id is left out
    ASSERT_TRUE(first.count("tiny"));
    // A tiny model needs a few tens of milliseconds up to a few seconds on any PC.
    EXPECT_GT(first.at("tiny"), 0.005);
    EXPECT_LT(first.at("tiny"), 5.0);
    util::Json stored = read_json(cache);
    EXPECT_EQ(stored["version"], "1.0-test");
    EXPECT_EQ(stored["threads"], 1);
    EXPECT_EQ(stored["cpu"], cpu_name());
    EXPECT_EQ(stored["compute_type"], "int8");

    // A hit returns the stored figure without measuring.
    stored["seconds_per_5s"]["tiny"] = 42.5;
    ASSERT_EQ(util::write_file_atomic(cache, util::dump_json(stored)), "");
    EXPECT_EQ(estimate_speeds(request).at("tiny"), 42.5);

    // Another build version or thread count is another machine: measured again.
    for (auto change : {+[](SpeedEstimateRequest& r) { r.version = "2.0-test"; },
                        +[](SpeedEstimateRequest& r) { r.threads = 2; }}) {
        SpeedEstimateRequest other = request;
        change(other);
        ASSERT_EQ(util::write_file_atomic(cache, util::dump_json(stored)), "");
        const auto again = estimate_speeds(other);
        ASSERT_TRUE(again.count("tiny"));
        EXPECT_NE(again.at("tiny"), 42.5);
        EXPECT_LT(again.at("tiny"), 5.0);
    }

    // A damaged file is measured over, never trusted.
    for (const char* damaged : {"{not json", R"({"version": "1.0-test", "seconds_per_5s": {"tiny": -1}})"}) {
        ASSERT_EQ(util::write_file_atomic(cache, damaged), "");
        const auto fresh = estimate_speeds(request);
        ASSERT_TRUE(fresh.count("tiny")) << damaged;
        EXPECT_GT(fresh.at("tiny"), 0.0);
    }
    fs::remove_all(cache.parent_path().parent_path());
}

TEST(SpeedEstimate, StaysRoughlyWithinItsBudget) {
    SpeedEstimateRequest request;
    request.model_ids = {"large-v3", "medium", "tiny.en"};
    request.threads = 1;
    request.budget_seconds = 0.6;
    const auto start = std::chrono::steady_clock::now();
    const std::map<std::string, double> result = estimate_speeds(request);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The cheapest model goes first; the large ones cannot fit in 0.6 s.
    EXPECT_TRUE(result.count("tiny.en"));
    EXPECT_FALSE(result.count("large-v3"));
    EXPECT_LT(took, 4.0);  // loosely: one measurement may run over
}

}  // namespace
}  // namespace loquanta::asr
