// Start at login on Linux: the XDG autostart entry.
#include "support/scratch_dir.hpp"
#include "ui/autostart/autostart.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace loquanta::ui::autostart;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return loquanta::util::read_file(p).data.value_or("<missing>"); }

}  // namespace

TEST(Autostart, EntryAppearsIsReadBackAndDisappears) {
    loquanta::test::ScratchDir dir;
    const fs::path autostart = dir.path() / "config" / "autostart";
    auto backend = make_xdg_autostart(autostart, "/opt/loquanta/bin/parlino");
    EXPECT_FALSE(backend->is_enabled());
    ASSERT_TRUE(backend->set_enabled(true));
    const std::string entry = read(autostart / "parlino.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=\"/opt/loquanta/bin/parlino\" --background\n"), std::string::npos) << entry;
    EXPECT_TRUE(backend->is_enabled());
    ASSERT_TRUE(backend->set_enabled(true));  // writing it again is fine
    EXPECT_TRUE(backend->set_enabled(false));
    EXPECT_FALSE(fs::exists(autostart / "parlino.desktop"));
    EXPECT_FALSE(backend->is_enabled());
    EXPECT_TRUE(backend->set_enabled(false));  // a second removal still succeeds
}

TEST(Autostart, HiddenOrEmptyEntriesAreNotEnabled) {
    loquanta::test::ScratchDir dir;
    auto backend = make_xdg_autostart(dir.path(), "/usr/bin/parlino");
    for (const char* text : {"[Desktop Entry]\nExec=\n", "[Desktop Entry]\nExec=parlino --background\nHidden=true\n", ""}) {
        ASSERT_TRUE(loquanta::util::write_file_atomic(dir.path() / "parlino.desktop", text).empty());
        EXPECT_FALSE(backend->is_enabled()) << text;
    }
}

// The executable's path is quoted as the desktop-entry rules require, so a
// path with spaces or shell characters starts exactly that program.
TEST(Autostart, ExecQuotesThePath) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/parlino", R"("/usr/bin/parlino" --background)"},
        {"/home/a b/parlino", R"("/home/a b/parlino" --background)"},
        {"/x/\"q\"/p", R"("/x/\\"q\\"/p" --background)"},
        {"/x/$HOME/`id`/p", R"("/x/\\$HOME/\\`id\\`/p" --background)"},
        {"/x/back\\slash", R"("/x/back\\\\slash" --background)"},
        {"/x/100%/p", R"("/x/100%%/p" --background)"},
        {"/x/line\nExec=evil", ""},  // refused: it would add a line to the entry
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_exec_line(c.path), c.exec) << c.path;

    loquanta::test::ScratchDir dir;
    auto backend = make_xdg_autostart(dir.path(), "/x/line\nExec=evil");
    EXPECT_FALSE(backend->set_enabled(true));
    EXPECT_FALSE(fs::exists(dir.path() / "parlino.desktop"));
}

TEST(Autostart, FollowsXdgConfigHome) {
    loquanta::test::ScratchDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(xdg_autostart_dir(), dir.path() / "autostart");
    EXPECT_TRUE(set_enabled(true));
    EXPECT_TRUE(is_enabled());
    const std::string entry = read(dir.path() / "autostart" / "parlino.desktop");
    EXPECT_NE(entry.find(" --background\n"), std::string::npos);
    EXPECT_TRUE(set_enabled(false));
    EXPECT_FALSE(is_enabled());
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}
