// The file transcriber's SubRip output of jfk.flac on the real checkpoint
// (fetched by the real_whisper_model fixture), with dictation's default settings.

#include "engine/whisper_recogniser.hpp"
#include "file_transcribe/formats.hpp"
#include "file_transcribe/transcribe_file.hpp"
#include "support/real_model.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace loquanta;
using namespace loquanta::file_transcribe;

namespace {

TEST(RealSpeechFile, SubRipOfJfk) {
    LOQUANTA_REQUIRE_REAL_MODEL(folder);
    const auto model = std::make_shared<const engine::WhisperSpeechModel>(folder, "cpu", "int8");
    // No configuration: the defaults of batch dictation.
    const TranscribeFileResult result = transcribe_file(test::test_data_dir() / "jfk.flac", model, nullptr);
    ASSERT_FALSE(result.error) << *result.error;
    const std::string srt = segments_to_srt(result.segments);

    // Numbered blocks "N\nHH:MM:SS,mmm --> HH:MM:SS,mmm\ntext\n", in order and inside the 11 s file.
    const std::regex block(R"((\d+)\n(\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d)\n([^\n]+)\n)");
    auto seconds = [](const std::smatch& m, int at) {
        return std::stoi(m[at]) * 3600 + std::stoi(m[at + 1]) * 60 + std::stoi(m[at + 2]) + std::stoi(m[at + 3]) / 1000.0;
    };
    std::string text;
    int number = 0;
    double previous_end = 0.0;
    std::string::const_iterator from = srt.begin();
    for (std::smatch m; std::regex_search(from, srt.end(), m, block);) {
        from = m.suffix().first;
        if (from != srt.end() && *from == '\n') ++from;  // the blank line between blocks
        EXPECT_EQ(m.position(0), 0) << "stray text before block " << number + 1 << " in\n" << srt;
        EXPECT_EQ(std::stoi(m[1]), ++number);
        const double start = seconds(m, 2), end = seconds(m, 6);
        EXPECT_GE(start, previous_end - 1e-9);
        EXPECT_LT(start, end);
        EXPECT_LE(end, 11.0 + 1e-9);
        previous_end = end;
        text += " " + m[10].str();
    }
    ASSERT_GT(number, 0) << srt;
    EXPECT_TRUE(from == srt.end()) << "unparsed SubRip text in\n" << srt;
    EXPECT_LE(test::word_error_rate(test::kJfkText, text), 0.05) << srt;
}

}  // namespace
