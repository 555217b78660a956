// Time stamps and the text, SRT and WebVTT outputs.
#include "file_transcribe/formats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace loquanta::file_transcribe;

TEST(FileFormats, TimestampRoundsAndPads) {
    const struct {
        double seconds;
        char sep;
        const char* expected;
    } cases[] = {
        {3725.5, ',', "01:02:05,500"},
        {3725.5, '.', "01:02:05.500"},
        {-1.0, ',', "00:00:00,000"},
        {std::numeric_limits<double>::quiet_NaN(), ',', "00:00:00,000"},
        {-std::numeric_limits<double>::infinity(), ',', "00:00:00,000"},
        {0.0005, ',', "00:00:00,000"},  // a tie goes to the even millisecond
        {0.0015, ',', "00:00:00,002"},
        {0.0025, ',', "00:00:00,002"},
        {59.9996, ',', "00:01:00,000"},  // carries into the minutes
        {3599.9999, '.', "01:00:00.000"},
        {360000.0, ',', "100:00:00,000"},
        {7.25, '.', "00:00:07.250"},
    };
    for (const auto& c : cases) EXPECT_EQ(_fmt_ts(c.seconds, c.sep), c.expected) << c.seconds;
}

namespace {

const std::vector<FileSegment> kTwo = {{0.0, 2.5, "Hello there."}, {2.5, 4.0, "General remarks."}};
// A blank (and a white-space-only) segment between two spoken ones.
const std::vector<FileSegment> kWithBlanks = {
    {0.0, 1.0, "  One. "}, {1.0, 2.0, ""}, {2.0, 3.0, " \u00a0\t"}, {3.0, 4.5, "Two."}};

}  // namespace

TEST(FileFormats, EachFormatAsTheFilesHoldIt) {
    const struct {
        const char* fmt;
        std::vector<FileSegment> segments;
        const char* expected;
    } cases[] = {
        {"text", kTwo, "Hello there.\nGeneral remarks."},
        {"srt", kTwo, "1\n00:00:00,000 --> 00:00:02,500\nHello there.\n\n2\n00:00:02,500 --> 00:00:04,000\nGeneral remarks.\n"},
        {"vtt", kTwo, "WEBVTT\n\n00:00:00.000 --> 00:00:02.500\nHello there.\n\n00:00:02.500 --> 00:00:04.000\nGeneral remarks.\n"},
        // Blank segments leave no gap in the numbering and no empty cue.
        {"text", kWithBlanks, "One.\nTwo."},
        {"srt", kWithBlanks, "1\n00:00:00,000 --> 00:00:01,000\nOne.\n\n2\n00:00:03,000 --> 00:00:04,500\nTwo.\n"},
        {"vtt", kWithBlanks, "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nOne.\n\n00:00:03.000 --> 00:00:04.500\nTwo.\n"},
        // Nothing to say.
        {"text", {}, ""},
        {"srt", {}, ""},
        {"vtt", {}, "WEBVTT\n"},
        {"srt", {{0, 1, " "}}, ""},
        {"vtt", {{0, 1, ""}}, "WEBVTT\n"},
        // An unknown key is plain text.
        {"docx", kTwo, "Hello there.\nGeneral remarks."},
        {"", kTwo, "Hello there.\nGeneral remarks."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_segments(c.segments, c.fmt), c.expected) << c.fmt;
}

TEST(FileFormats, ExtensionForEachKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"text", ".txt"}, {"srt", ".srt"}, {"vtt", ".vtt"}, {"docx", ".txt"}, {"SRT", ".txt"}, {"", ".txt"}};
    for (const auto& [fmt, ext] : cases) EXPECT_EQ(extension_for(fmt), ext) << fmt;
}
