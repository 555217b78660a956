/*
 * Exercises logging from the formatted line down to the files on disk. Some tests attach a sink in
 * memory and inspect the lines, others run setup_logging in a scratch data directory and read the
 * log file, and two drive the rotating sink directly. Loggers and sinks are process-wide, so tests
 * that use them reset logging before they start and again at the end.
 */
#include "core/constants.hpp"
#include "core/logging.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace loquanta;
using namespace loquanta::core;
using loquanta::test::read_text;

namespace {
class CaptureSink : public LogSink {
public:
    // The view is copied into a string because the caller's buffer need not outlive the call.
    void write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};
}  // namespace

TEST(Logging, LineFormatThreadNamesAndLevels) {
    reset_logging_for_testing();
    auto sink = std::make_shared<CaptureSink>();
    add_log_sink(sink);
    get_logger("parlino.engine").info("state %s -> %r (%d)", "IDLE", "RECORDING", 3);
    // Joining at once fixes the order of the captured lines and ends the thread before the main
    // thread logs again.
    std::thread([] {
        set_thread_name("worker");
        get_logger("parlino").warning("from worker");
    }).join();
    get_logger("parlino").debug("hidden at the default INFO level");
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Called inside the handler, where the exception is still current, so its type and message
        // can be added on a second line.
        get_logger("parlino").exception("Failed:");
    }
    // Four calls but three lines: the debug message is below the default level.
    ASSERT_EQ(sink->lines.size(), 3u);
    // The pattern covers the whole line including the newline. %r puts quotes around RECORDING,
    // while %s leaves IDLE bare.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[MainThread\] parlino\.engine: state IDLE -> 'RECORDING' \(3\)\n)");
    EXPECT_TRUE(std::regex_match(sink->lines[0], line)) << sink->lines[0];
    EXPECT_NE(sink->lines[1].find(" WARNING [worker] parlino: from worker\n"), std::string::npos);
    EXPECT_NE(sink->lines[2].find(" ERROR [MainThread] parlino: Failed:\nstd::runtime_error: boom\n"),
              std::string::npos);
    reset_logging_for_testing();
}

TEST(Logging, ControlCharactersAreEscapedAsTheQuotedFormDoes) {
    test::ScratchDataDir dir;
    reset_logging_for_testing();
    setup_logging();
    struct Case {
        std::string value;
        std::string logged;
    };
    // Control characters and the direction override become visible escapes, so a value cannot
    // forge a line or reorder the text on screen. Tabs, accented letters and emoji pass through
    // unchanged. The first value needs its length of 3 because it contains a NUL.
    const Case cases[] = {
        {std::string("a\0b", 3), "a\\x00b"},
        {"gpt\xE2\x80\xAEtxt.exe", "gpt\\u202etxt.exe"},  // right-to-left override
        {"bell\x07 esc\x1b[31m del\x7f cr\r", "bell\\x07 esc\\x1b[31m del\\x7f cr\\r"},
        {"mod\xC3\xA8le \xF0\x9F\x98\x80 tab\tok", "mod\xC3\xA8le \xF0\x9F\x98\x80 tab\tok"},
    };
    for (const auto& c : cases) get_logger("parlino").info("model=%s.", c.value);
    const std::string log = read_text(LOG_PATH());
    for (const auto& c : cases) EXPECT_NE(log.find(": model=" + c.logged + ".\n"), std::string::npos) << c.logged;
    reset_logging_for_testing();
}

TEST(Logging, SetupTwiceAddsNoSecondHandler) {
    test::ScratchDataDir dir;
    reset_logging_for_testing();
    setup_logging();
    setup_logging().info("once");
    const std::string text = read_text(LOG_PATH());
    // The first and the last match coincide when the message was written once.
    EXPECT_EQ(text.find("once"), text.rfind("once"));
    reset_logging_for_testing();
}

TEST(Logging, RotatesKeepingThreeBackups) {
    test::ScratchDir dir;
    const auto path = dir.path() / "parlino.log";
    RotatingFileSink sink(path, 1000, 3);
    const std::string line = std::string(99, 'x') + "\n";  // 100 bytes
    // Ten lines of 100 bytes fill a file of 1000. The 45 lines make four full files and 500 bytes
    // in the current one; with three backups allowed, the oldest full file is dropped.
    for (int i = 0; i < 45; ++i) sink.write(line);
    EXPECT_EQ(std::filesystem::file_size(path), 500u);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(std::filesystem::file_size(path.string() + "." + std::to_string(i)), 1000u);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".4"));
}

TEST(Logging, TwoWritersShareRotationWithoutLosingLines) {
    test::ScratchDir dir;
    const auto path = dir.path() / "parlino.log";
    // Two sinks on one file behave like the window and the background runtime.
    RotatingFileSink a(path, 2500, 3);
    RotatingFileSink b(path, 2500, 3);
    std::thread ta([&] { for (int i = 0; i < 100; ++i) a.write("a-line-" + std::to_string(i) + std::string(30, '.') + "\n"); });
    std::thread tb([&] { for (int i = 0; i < 100; ++i) b.write("b-line-" + std::to_string(i) + std::string(30, '.') + "\n"); });
    ta.join();
    tb.join();
    std::string all;
    for (const char* suffix : {".3", ".2", ".1", ""}) all += read_text(path.string() + suffix);
    // Counting newlines shows that no line was lost while one sink rotated the file under the
    // other.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 200);
    for (const char* suffix : {".1", ".2", ".3", ""})
        EXPECT_LE(std::filesystem::file_size(path.string() + suffix), 2500u);
}

TEST(Logging, UnopenableFileFallsBackToConsole) {
    test::ScratchDataDir dir;
    reset_logging_for_testing();
    std::filesystem::create_directories(LOG_PATH());  // a directory where the file should be
    ::testing::internal::CaptureStdout();
    setup_logging().info("still logged");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not open log file " + LOG_PATH().string() + ": "), std::string::npos);
    EXPECT_NE(out.find("parlino: still logged"), std::string::npos);
    reset_logging_for_testing();
}
