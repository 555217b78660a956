#include "personal/history.hpp"

#include "core/constants.hpp"
#include "support/scratch_dir.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <set>

using namespace loquanta;
using namespace loquanta::personal;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::string text = read_text(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// "YYYYMMDD-HHMMSS-mmm", optionally followed by "-N".
bool looks_like_id(const std::string& id) {
    const std::string shape = "dddddddd-dddddd-ddd";
    if (id.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(id[i])) : id[i] != '-') return false;
    }
    const std::string rest = id.substr(shape.size());
    return rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                            rest.find_first_not_of("0123456789", 1) == std::string::npos);
}

std::string record_line(const std::string& id, const std::string& text) {
    return "{\"id\": \"" + id + "\", \"ts\": 1.5, \"mode\": \"dictation\", \"original\": \"" + text +
           "\", \"edited\": null, \"source_app\": null}";
}

}  // namespace

TEST(History, AppendWritesOneOrderedRecordPerLine) {
    test::ScratchDataDir data;
    HistoryStore store;
    EXPECT_EQ(store.path(), core::HISTORY_PATH());
    EXPECT_EQ(store.append("   "), std::nullopt);
    EXPECT_FALSE(fs::exists(store.path()));

    const double before = static_cast<double>(std::time(nullptr));
    const auto id = store.append("  héllo wörld ", "", std::string("chrome.exe"));
    ASSERT_TRUE(id);
    EXPECT_TRUE(looks_like_id(*id)) << *id;
    const auto second = store.append("streamed", "streaming");
    ASSERT_TRUE(second);

    const auto lines = file_lines(store.path());
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "{\"id\": \"" + *id + "\", \"ts\": ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    const std::size_t ts_end = lines[0].find(", \"mode\"");
    const double ts = std::stod(lines[0].substr(prefix.size(), ts_end - prefix.size()));
    EXPECT_GE(ts, before);
    EXPECT_LT(ts, before + 60);
    EXPECT_EQ(lines[0].substr(ts_end),
              ", \"mode\": \"dictation\", \"original\": \"héllo wörld\", \"edited\": null, \"source_app\": \"chrome.exe\"}");
    EXPECT_NE(lines[1].find("\"mode\": \"streaming\", \"original\": \"streamed\", \"edited\": null, \"source_app\": null}"),
              std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto records = store.load();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], *second);
    EXPECT_EQ(records[1]["original"], "héllo wörld");
}

TEST(History, IdsWithinOneMillisecondGetACounter) {
    // 2026-06-15 14:30:52.318 in local time.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 5;
    tm.tm_mday = 15;
    tm.tm_hour = 14;
    tm.tm_min = 30;
    tm.tm_sec = 52;
    tm.tm_isdst = -1;
    const std::int64_t ms = static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + 318;
    EXPECT_EQ(_make_record_id(ms), "20260615-143052-318");
    EXPECT_EQ(_make_record_id(ms), "20260615-143052-318-1");
    EXPECT_EQ(_make_record_id(ms), "20260615-143052-318-2");
    EXPECT_EQ(_make_record_id(ms + 1), "20260615-143052-319");
    EXPECT_EQ(_make_record_id(ms), "20260615-143052-318");

    test::ScratchDataDir data;
    HistoryStore store;
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.insert(store.append("x " + std::to_string(i)).value_or(""));
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_FALSE(ids.count(""));
}

TEST(History, CapKeepsTheNewestLines) {
    test::ScratchDataDir data;
    HistoryStore store;
    fs::create_directories(store.path().parent_path());
    std::string text;
    for (std::size_t i = 0; i < HISTORY_MAX_LINES - 1; ++i) {
        text += i == 10 ? std::string("corrupt line") : record_line("old-" + std::to_string(i), "t");
        text += '\n';
    }
    write_text(store.path(), text);
    ASSERT_TRUE(store.append("the 5000th line"));
    EXPECT_EQ(file_lines(store.path()).size(), HISTORY_MAX_LINES);  // at the cap: nothing trimmed

    const auto newest = store.append("the 5001st line");
    ASSERT_TRUE(newest);
    const auto lines = file_lines(store.path());
    ASSERT_EQ(lines.size(), HISTORY_KEEP_LINES);
    EXPECT_EQ(lines.front(), record_line("old-1001", "t"));
    EXPECT_NE(lines.back().find(*newest), std::string::npos);
    EXPECT_FALSE(fs::exists(store.path().string() + ".tmp"));
}

TEST(History, LoadSkipsBadLinesAndHonoursTheLimit) {
    test::ScratchDataDir data;
    HistoryStore store;
    EXPECT_TRUE(store.load().empty());
    fs::create_directories(store.path().parent_path());
    write_text(store.path(), record_line("a", "first") + "\n\n   \nnot json\n[1, 2]\n{\"id\": \"\"}\n{\"ts\": 1}\n" +
                                 "{\"id\": \"bad \xFF utf8\"}\n" + record_line("b", "second") + "\n" +
                                 "{\"id\": 7, \"original\": \"numeric id\"}\n" + record_line("c", "third"));
    std::vector<std::string> ids;
    for (const auto& r : store.load(-1)) ids.push_back(r["original"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"third", "numeric id", "second", "first"}));
    EXPECT_EQ(store.load(std::nullopt).size(), 4u);
    EXPECT_EQ(store.load(2).size(), 2u);
    EXPECT_TRUE(store.load(0).empty());

    // An append after a line cut short starts on a line of its own.
    ASSERT_TRUE(store.append("fourth"));
    EXPECT_EQ(store.load(1)[0]["original"], "fourth");
    EXPECT_EQ(store.load(-1).size(), 5u);
}

TEST(History, UpdateEditRewritesOnlyTheRecord) {
    test::ScratchDataDir data;
    HistoryStore store;
    EXPECT_FALSE(store.update_edit("x", std::string("y")));  // no file
    fs::create_directories(store.path().parent_path());
    const std::string original = "  " + record_line("a", "one") + "  \n\n  garbage {\n" + record_line("b", "two") +
                                 "\n{\"id\": \"c\", \"original\": \"three\", \"extra\": [1, 2]}\n";
    write_text(store.path(), original);

    EXPECT_FALSE(store.update_edit("nope", std::string("z")));
    EXPECT_FALSE(store.update_edit("", std::string("z")));
    EXPECT_EQ(read_text(store.path()), original);  // byte for byte

    ASSERT_TRUE(store.update_edit("b", std::string("twö edited")));
    const std::string edited_b = "{\"id\": \"b\", \"ts\": 1.5, \"mode\": \"dictation\", \"original\": \"two\", "
                                 "\"edited\": \"twö edited\", \"source_app\": null}";
    EXPECT_EQ(read_text(store.path()), record_line("a", "one") + "\ngarbage {\n" + edited_b +
                                           "\n{\"id\": \"c\", \"original\": \"three\", \"extra\": [1, 2]}\n");

    ASSERT_TRUE(store.update_edit("c", std::string("")));
    EXPECT_EQ(store.load()[0]["edited"], "");
    EXPECT_EQ(file_lines(store.path())[3], "{\"id\": \"c\", \"original\": \"three\", \"extra\": [1, 2], \"edited\": \"\"}");
    ASSERT_TRUE(store.update_edit("b", std::nullopt));
    EXPECT_EQ(file_lines(store.path())[2], record_line("b", "two"));
}

TEST(History, ClearDeletesTheFileAndReportsFailure) {
    test::ScratchDataDir data;
    HistoryStore store;
    EXPECT_TRUE(store.clear());  // nothing to delete
    ASSERT_TRUE(store.append("secret"));
    write_text(store.path().string() + ".tmp", "stray");
    EXPECT_TRUE(store.clear());
    EXPECT_FALSE(fs::exists(store.path()));
    EXPECT_FALSE(fs::exists(store.path().string() + ".tmp"));

    // A history that cannot be deleted (here a non-empty folder in its place) is a failure.
    fs::create_directories(store.path() / "x");
    EXPECT_FALSE(store.clear());
    EXPECT_TRUE(store.load().empty());
    EXPECT_EQ(store.append("y"), std::nullopt);
}

// The window and the background runtime append to the same file: a rewrite in
// one process must never drop a line the other appended meanwhile.
TEST(History, TwoProcessesNeverLoseAnAppend) {
    test::ScratchDataDir data;
    HistoryStore store;
    fs::create_directories(store.path().parent_path());
    std::string text;
    const std::size_t prefill = HISTORY_MAX_LINES - 10;
    for (std::size_t i = 0; i < prefill; ++i) text += record_line("old-" + std::to_string(i), "t") + "\n";
    write_text(store.path(), text);
    const auto target = store.append("the record being edited");
    ASSERT_TRUE(target);

    constexpr int kAppendsPerProcess = 300;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HistoryStore other(store.path());
        int failures = 0;
        for (int i = 0; i < kAppendsPerProcess; ++i) failures += other.append("child " + std::to_string(i)) ? 0 : 1;
        ::_exit(failures == 0 ? 0 : 1);
    }
    int edits = 0;
    for (int i = 0; i < kAppendsPerProcess; ++i) {
        ASSERT_TRUE(store.append("parent " + std::to_string(i)));
        if (store.update_edit(*target, "edit " + std::to_string(i))) ++edits;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Every append and cap trim ran alone: prefill + 1 + 600 lines with one trim at 5001.
    const std::size_t total = prefill + 1 + 2 * kAppendsPerProcess;
    const std::size_t expected_lines = HISTORY_KEEP_LINES + (total - (HISTORY_MAX_LINES + 1));
    const auto lines = file_lines(store.path());
    EXPECT_EQ(lines.size(), expected_lines);
    std::set<std::string> originals;
    for (const auto& r : store.load(-1)) originals.insert(r["original"].get<std::string>());
    for (int i = 0; i < kAppendsPerProcess; ++i) {
        EXPECT_TRUE(originals.count("child " + std::to_string(i))) << "lost child " << i;
        EXPECT_TRUE(originals.count("parent " + std::to_string(i))) << "lost parent " << i;
    }
    EXPECT_EQ(edits, kAppendsPerProcess);
}
