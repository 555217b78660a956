// parlino-transcribe end to end: the real program, a random micro model and
// media generated from real speech.
#include "media_fixtures.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace loquanta;
namespace fs = std::filesystem;

namespace {

struct CliRun {
    int exit_code;
    std::string out, err;
};

class TranscribeCli : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = test::test_model({.size = "micro"}).string();
        // The configured model is the micro one, so runs without --model use it.
        fs::create_directories(data_.data_dir());
        test::write_text(data_.data_dir() / "config.json",
                         "{\"model\": \"" + model_ + "\", \"local_files_only\": true, \"language\": \"en\"}");
    }

    CliRun run(std::vector<std::string> args) const {
        args.insert(args.begin(), LOQUANTA_TRANSCRIBE_PROGRAM);
        util::ProcessOptions options;
        options.timeout = std::chrono::seconds(120);
        options.set_env = {{"XDG_DATA_HOME", data_.path().string()}};
        const util::ProcessResult r = util::run_process(args, options);
        EXPECT_TRUE(r.started && !r.timed_out) << r.error;
        return {r.exit_code, r.out, r.err};
    }

    fs::path out_dir() const { return data_.path() / "out"; }

    test::ScratchDataDir data_;
    std::string model_;
};

// Numbered blocks, each with a time range and a line of text.
const std::regex kSrt(R"((\d+\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\n[^\n]+\n)(\n\d+\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\n[^\n]+\n)*)");

}  // namespace

TEST_F(TranscribeCli, WritesOneSubtitleFilePerInput) {
    const fs::path video = test::media_file("speech.mp4");
    const fs::path accented = test::media_file("talk ü 日本.m4a");
    const CliRun r = run({video.string(), accented.string(), "--format", "srt", "--out", out_dir().string(),
                       "--threads", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"speech_transcript.srt", "talk ü 日本_transcript.srt"}) {
        SCOPED_TRACE(name);
        const std::string body = test::read_text(out_dir() / name);
        ASSERT_FALSE(body.empty());
        EXPECT_TRUE(std::regex_match(body, kSrt)) << body;
    }
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(TranscribeCli, OneFileWithoutAFolderGoesToStandardOutput) {
    const fs::path video = test::media_file("speech.mp4");
    const CliRun r = run({"--format=vtt", "--model", model_, "--language", "auto", video.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("WEBVTT\n\n00:00:")) << r.out;
    EXPECT_FALSE(fs::exists(video.parent_path() / "speech_transcript.vtt"));
}

TEST_F(TranscribeCli, AFailedFileIsReportedAndTheOthersAreStillDone) {
    const fs::path missing = test::media_dir() / "missing.mp4";
    const fs::path garbage = test::media_file("garbage.mp3");
    const CliRun r = run({missing.string(), test::media_file("speech.m4a").string(), garbage.string(),
                       test::media_file("speech.ogg").string(), "--out", out_dir().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("parlino-transcribe: " + missing.string() + ": no such file\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("parlino-transcribe: " + garbage.string() +
                         ": Could not read this file. Try a common audio/video format like .mp3, .wav, .m4a, or .mp4.\n"),
              std::string::npos)
        << r.err;
    // Both inputs named "speech" keep their own output.
    EXPECT_FALSE(test::read_text(out_dir() / "speech_transcript.txt").empty());
    EXPECT_FALSE(test::read_text(out_dir() / "speech_transcript (2).txt").empty());
    EXPECT_FALSE(fs::exists(out_dir() / "missing_transcript.txt"));
}

TEST_F(TranscribeCli, AnExistingOutputIsNeverReplaced) {
    // A transcript edited by hand, and a link that a replacing write would follow.
    fs::create_directories(out_dir());
    test::write_text(out_dir() / "speech_transcript.txt", "edited by hand\n");
    fs::create_symlink(out_dir() / "nowhere", out_dir() / "speech_transcript (2).txt");
    const CliRun r = run({test::media_file("speech.wav").string(), "--out", out_dir().string(), "--threads", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_text(out_dir() / "speech_transcript.txt"), "edited by hand\n");
    EXPECT_TRUE(fs::is_symlink(out_dir() / "speech_transcript (2).txt"));
    EXPECT_FALSE(test::read_text(out_dir() / "speech_transcript (3).txt").empty());
    EXPECT_NE(r.err.find("speech_transcript (3).txt"), std::string::npos) << r.err;
}

TEST_F(TranscribeCli, UsageErrorsExitWithTwo) {
    const std::string file = test::media_file("speech.wav").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {file, "--format", "docx"},
        {file, "--threads", "0"},
        {file, "--threads", "two"},
        {file, "--bogus"},
        {file, "--out"},
    };
    for (const auto& args : cases) {
        const CliRun r = run(args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: parlino-transcribe FILE..."), std::string::npos) << r.err;
    }
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--format"), std::string::npos);
    EXPECT_NE(help.out.find("An existing file is never replaced"), std::string::npos);
}
