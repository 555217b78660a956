// End to end through the command-line probe: the tiny-sized random model
// transcribes jfk.flac from an FFmpeg-decoded file, and two runs print the
// same tokens, segments and probabilities.

#include "support/test_models.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace loquanta {
namespace {

util::Json run_probe(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {LOQUANTA_ASR_PROBE, "--model",
                                     test::test_model({.size = "tiny", .seed = 1}).string(), "--audio",
                                     (test::test_data_dir() / "jfk.flac").string(), "--temperature", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    util::ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    const util::ProcessResult r = util::run_process(argv, options);
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    util::JsonParseResult parsed = util::parse_json(r.out);
    EXPECT_TRUE(parsed.value) << parsed.error << "\n" << r.out.substr(0, 400);
    return parsed.value ? *parsed.value : util::Json();
}

TEST(AsrProbe, TinyModelTranscribesJfkDeterministically) {
    util::Json first = run_probe({});
    util::Json second = run_probe({});
    ASSERT_TRUE(first.is_object());
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(first["duration"].get<double>(), 11.0);
    EXPECT_FALSE(first["language"].get<std::string>().empty());
    ASSERT_TRUE(first["tokens"].is_array());
    EXPECT_FALSE(first["tokens"].empty());
    ASSERT_TRUE(first["segments"].is_array());
    for (const auto& s : first["segments"]) {
        EXPECT_LE(s["start"].get<double>(), s["end"].get<double>());
        EXPECT_GE(s["no_speech_prob"].get<double>(), 0.0);
    }
    EXPECT_TRUE(first["timings"].contains("encoder"));
    // Everything but the timings is identical between runs.
    first.erase("timings");
    second.erase("timings");
    EXPECT_EQ(first, second);
}

TEST(AsrProbe, ReportsBadInputClearly) {
    util::ProcessOptions options;
    const util::ProcessResult missing = util::run_process(
        {LOQUANTA_ASR_PROBE, "--model", test::test_model({.size = "micro", .seed = 1}).string(), "--audio",
         "/nonexistent.wav"}, options);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("/nonexistent.wav"), std::string::npos) << missing.err;
    const util::ProcessResult usage = util::run_process({LOQUANTA_ASR_PROBE, "--bogus"}, options);
    EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace loquanta
