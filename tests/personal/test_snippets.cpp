/*
 * Checks that trigger words in a text are replaced by their expansions, and that the snippet list
 * survives being saved and loaded. The expansion tests use lists built in memory, while the last
 * test works on the real path function with a scratch data folder alive throughout. Broken entries
 * leave the text as it was, and broken files load as an empty list.
 */
#include "personal/snippets.hpp"

#include "core/constants.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace loquanta;
using namespace loquanta::personal;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

namespace {

Json snippet(std::string trigger, std::string expansion) {
    return Json{{"trigger", trigger}, {"expansion", expansion}, {"enabled", true}};
}

}  // namespace

TEST(Snippets, ExpansionTable) {
    // The triggers overlap on purpose: "a" stands before "a.m." and "thx a lot", yet the longer
    // ones must win, so "9 a.m. sharp" never shows "ANY". The "$1" and the backslash in the "sig"
    // expansion must come out literally, and the blanks around "omw" are ignored.
    const Json snippets = Json::array({snippet("brb", "be right back"), snippet("a", "ANY"), snippet("a.m.", "in the morning"),
                                       snippet("sig", "Best,\nJo $1 \\n"), snippet("  omw  ", "on my way"),
                                       snippet("thx a lot", "thank you very much")});
    struct Case {
        const char* in;
        const char* out;
    };
    // A trigger counts only as a word of its own. A comma, full stop or exclamation mark may
    // follow it, but a neighbouring letter, apostrophe, bracket, slash, backslash or @ prevents
    // the replacement, which keeps paths and addresses intact.
    const Case cases[] = {
        {"BRB, see you", "be right back, see you"},
        {"brbs o'brb brb's", "brbs o'brb brb's"},
        {"(brb)", "(brb)"},
        {"brb.", "be right back."},
        {"site.brb/x C:\\brb me@brb", "site.brb/x C:\\brb me@brb"},
        {"see /tmp/sig/x and ~/brb", "see /tmp/sig/x and ~/brb"},
        {"9 a.m. sharp", "9 in the morning sharp"},
        {"sig", "Best,\nJo $1 \\n"},
        {"OMW now", "on my way now"},
        {"Thx a lot!", "thank you very much!"},
        {"brb brb", "be right back be right back"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_snippets(c.in, snippets), c.out) << c.in;
}

TEST(Snippets, InactiveAndBrokenEntriesChangeNothing) {
    const Json snippets = Json::array({
        Json{{"trigger", "brb"}, {"expansion", "be right back"}, {"enabled", false}},
        Json{{"trigger", ""}, {"expansion", "x"}},
        Json{{"trigger", "   "}, {"expansion", "x"}},
        Json{{"trigger", "ty"}, {"expansion", ""}},
        Json{{"trigger", "ty"}},
        Json{{"trigger", 5}, {"expansion", "x"}},
        "not a snippet",
        Json{{"trigger", "\xFF"}, {"expansion", "x"}},  // cannot be compiled: skipped
        Json{{"trigger", "np"}, {"expansion", "no problem"}},  // enabled when absent
    });
    // "brb", "ty" and "5" all have entries, but none that is usable, so only "np" changes.
    EXPECT_EQ(apply_snippets("brb ty 5 np", snippets), "brb ty 5 no problem");
    EXPECT_EQ(apply_snippets("np", Json::object()), "np");
    // The byte 0xFE can't occur in UTF-8. It has to pass through unchanged without stopping the
    // replacements on either side of it.
    EXPECT_EQ(apply_snippets("np \xFE np", snippets), "no problem \xFE no problem");
}

TEST(Snippets, LoadAndSave) {
    test::ScratchDataDir data;
    EXPECT_EQ(load_snippets(), Json::array());

    const Json list = Json::array({snippet("brb", "be right back"), snippet("adr", "Straße 5, Zürich")});
    ASSERT_TRUE(save_snippets(list));
    EXPECT_EQ(load_snippets(), list);
    const std::string text = read_text(core::SNIPPETS_PATH());
    EXPECT_EQ(text.rfind("[\n  {\n    \"trigger\": \"brb\",\n", 0), 0u) << text;
    EXPECT_NE(text.find("Straße 5, Zürich"), std::string::npos);
    // No temporary file may be left beside the saved one.
    EXPECT_FALSE(fs::exists(core::SNIPPETS_PATH().string() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(core::SNIPPETS_PATH().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(save_snippets(Json{{"not", "a list"}}));  // anything but a list is saved as []
    EXPECT_EQ(read_text(core::SNIPPETS_PATH()), "[]");

    for (const char* bad : {"{\"trigger\": \"x\"}", "[1, 2", "", "[\"\xFF\"]"}) {
        write_text(core::SNIPPETS_PATH(), bad);
        EXPECT_EQ(load_snippets(), Json::array()) << bad;
    }
    // A folder where the file should be: the save fails and says so.
    fs::remove(core::SNIPPETS_PATH());
    // The regular file had to be removed first, since a folder can't be created over it.
    fs::create_directories(core::SNIPPETS_PATH());
    EXPECT_FALSE(save_snippets(list));
}
