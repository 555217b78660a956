/*
 * Checks how the list of modes is loaded from and saved to a JSON file, and how one mode is chosen
 * for an executable name. The file tests work in a scratch folder and compare both the returned
 * list and the bytes left on disk, because a load may repair what it returns without rewriting the
 * file. The choice of a mode is tested on lists in memory. The last test has a body only where
 * _WIN32 is not defined.
 */
#include "personal/modes.hpp"

#include "personal/foreground.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace loquanta;
using namespace loquanta::personal;
using test::read_text;
using test::write_text;
using util::parse_json;
namespace fs = std::filesystem;

namespace {

// Fills in all five members, so that a test can spoil a single one and know that the rejection
// comes from it.
Json mode(std::string name, std::vector<std::string> apps, bool enabled = true, std::string prompt = "p") {
    return Json{{"name", name}, {"enabled", enabled}, {"apps", apps}, {"prompt", prompt}, {"tone", "neutral"}};
}

// The marker text makes a mode without a name show up in a failed comparison instead of passing
// for an empty name.
std::string name_of(const Json& m) { return m.value("name", std::string("<none>")); }

std::vector<std::string> names(const Json& modes) {
    std::vector<std::string> out;
    for (const auto& m : modes) out.push_back(name_of(m));
    return out;
}

}  // namespace

TEST(Modes, BuiltinsAndSeeding) {
    test::ScratchDir dir;
    // Nothing here creates "sub", so the seeding load has to make the folder as well as the file.
    const fs::path path = dir.path() / "sub" / "modes.json";
    EXPECT_EQ(names(load_modes(path, false)), (std::vector<std::string>{"Default", "Email", "Chat/Slack", "Code"}));
    EXPECT_FALSE(fs::exists(path));

    const Json seeded = load_modes(path, true);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(seeded, BUILTIN_MODES());
    const std::string text = read_text(path);
    // A reverse search limited to position 0 can match only at the start, so this is a prefix
    // test. It pins the two-space indent and the member order name, enabled, apps.
    EXPECT_EQ(text.rfind("[\n  {\n    \"name\": \"Default\",\n    \"enabled\": true,\n    \"apps\": [],\n", 0), 0u) << text;
    EXPECT_EQ(load_modes(path, true), BUILTIN_MODES());
    EXPECT_EQ(BUILTIN_MODES()[0]["prompt"], "Hello. This is a dictation. Add commas, periods, and proper capitalization.");
    EXPECT_EQ(BUILTIN_MODES()[0], _FALLBACK_MODE());

    // A zero-byte file is as good as none; a seeding load fills it.
    write_text(path, "");
    EXPECT_EQ(load_modes(path, true), BUILTIN_MODES());
    EXPECT_EQ(read_text(path), text);
}

TEST(Modes, CorruptFilesYieldBuiltinsAndStayUntouched) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "modes.json";
    // In turn: an object instead of a list, a list cut short, a byte that is not UTF-8, and blanks
    // only. The blanks are not treated like a zero-byte file: they stay on disk even though the
    // load asks for seeding.
    for (const char* bad : {"{\"name\": \"Default\"}", "[{\"name\": ", "[\"\xFF\"]", "  "}) {
        write_text(path, bad);
        EXPECT_EQ(load_modes(path, true), BUILTIN_MODES()) << bad;
        EXPECT_EQ(read_text(path), bad);
    }
}

TEST(Modes, ValidationAndHealing) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "modes.json";

    Json enabled_as_number = mode("Num", {"a.exe"});
    enabled_as_number["enabled"] = 1;
    Json missing_tone = mode("NoTone", {});
    missing_tone.erase("tone");
    Json app_not_text = mode("BadApps", {});
    // One entry that is not text spoils the whole mode; the valid "a.exe" beside it does not save
    // it.
    app_not_text["apps"] = Json::array({"a.exe", 3});
    Json extra = mode("Extra", {"x.exe"});
    extra["color"] = "red";
    // Seven entries go in and five are invalid: the three spoiled above, the one with a blank name
    // and the bare string. The two left plus the added "Default" make the three expected below.
    const Json file = Json::array({enabled_as_number, missing_tone, app_not_text, mode("  ", {}), "junk",
                                   extra, mode("Other", {"y.exe"})});
    ASSERT_TRUE(save_modes(path, file));
    // Invalid entries dropped, extra members kept, a fallback "Default" put in front, the file untouched.
    const Json loaded = load_modes(path, true);
    EXPECT_EQ(names(loaded), (std::vector<std::string>{"Default", "Extra", "Other"}));
    EXPECT_EQ(loaded[1]["color"], "red");
    EXPECT_EQ(loaded[0], _FALLBACK_MODE());
    EXPECT_EQ(load_modes(path, true).size(), 3u);
    EXPECT_EQ(parse_json(read_text(path)).value->size(), 7u);

    // With no valid entry left, the load returns the full builtin list, not just a lone fallback
    // mode.
    ASSERT_TRUE(save_modes(path, Json::array({enabled_as_number, missing_tone})));
    EXPECT_EQ(load_modes(path, false), BUILTIN_MODES());

    // A value that is not a list is saved as an empty list, and the save still reports success.
    ASSERT_TRUE(save_modes(path, "not a list"));
    EXPECT_EQ(read_text(path), "[]");
    // modes.json is a regular file here, so nothing can be created beneath it and the save has to
    // return false.
    EXPECT_FALSE(save_modes(dir.path() / "modes.json" / "x", Json::array()));
}

TEST(Modes, ResolveCases) {
    const Json builtin = BUILTIN_MODES();
    struct Case {
        std::optional<std::string> exe;
        const char* expected;
    };
    // Matching ignores letter case and surrounding blanks. An unknown, absent or empty name ends
    // at "Default".
    const Case cases[] = {
        {"SLACK.EXE", "Chat/Slack"}, {"  outlook.exe ", "Email"}, {"notepad.exe", "Default"},
        {std::nullopt, "Default"},  {"", "Default"},             {"Code.exe", "Code"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_of(resolve_mode(c.exe, builtin)), c.expected) << c.exe.value_or("null");

    // A later mode never wins over an earlier specific match.
    Json modes = builtin;
    modes.push_back(mode("Mine", {"slack.exe"}));
    EXPECT_EQ(name_of(resolve_mode("slack.exe", modes)), "Chat/Slack");

    // A catch-all before "Email" does not stop the specific match; it beats "Default" otherwise.
    modes = Json::array({mode("Everything", {}), builtin[1], builtin[0]});
    EXPECT_EQ(name_of(resolve_mode("outlook.exe", modes)), "Email");
    // Both "Everything" and "Default" have an empty app list, which makes them catch-alls, and the
    // earlier one wins.
    EXPECT_EQ(name_of(resolve_mode("notepad.exe", modes)), "Everything");

    // A disabled "Default" and no other catch-all: still the "Default" mode.
    modes = builtin;
    modes[0]["enabled"] = false;
    EXPECT_EQ(name_of(resolve_mode("notepad.exe", modes)), "Default");
    // The mode comes back as it stands in the list, with "enabled" still false, so a caller can't
    // take a resolved mode to be an enabled one.
    EXPECT_EQ(resolve_mode("notepad.exe", modes)["enabled"], false);

    // Disabled modes never match; "enabled" must be a true boolean.
    modes = Json::array({mode("Off", {"slack.exe"}, false), builtin[2], builtin[0]});
    // Index 1 is "Chat/Slack", which would match slack.exe. With the number 1 it is skipped just
    // like "Off", and only "Default" remains.
    modes[1]["enabled"] = 1;
    EXPECT_EQ(name_of(resolve_mode("slack.exe", modes)), "Default");

    // Nothing usable: the fallback.
    EXPECT_EQ(resolve_mode("x.exe", Json::array()), _FALLBACK_MODE());
    EXPECT_EQ(resolve_mode("x.exe", Json{{"a", 1}}), _FALLBACK_MODE());
    // A list whose elements are no usable modes gives the same result as an empty list.
    EXPECT_EQ(resolve_mode("x.exe", Json::array({1, "two", Json::object()})), _FALLBACK_MODE());
}

TEST(Modes, ForegroundIsUnknownOffWindows) {
#ifndef _WIN32
    EXPECT_EQ(get_foreground_exe(), std::nullopt);
    EXPECT_EQ(detect_source_app(), std::nullopt);
    // The unknown result can go straight into resolve_mode(), without a check in between.
    EXPECT_EQ(name_of(resolve_mode(get_foreground_exe(), BUILTIN_MODES())), "Default");
#endif
}
