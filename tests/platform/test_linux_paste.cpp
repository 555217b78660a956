// The Linux clipboard managers, pasters and diagnostics with fake tools on
// PATH: what cannot run here (ydotool needs /dev/uinput) and what a real
// server cannot be made to do on demand (a failing format listing, a hanging
// tool, a failing write). The real servers are in test_x11_clipboard and
// test_wayland_clipboard.

#include "linux_clipboard_support.hpp"
#include "platform/factory.hpp"
#include "platform/linux_common/input_environment.hpp"
#include "platform/linux_wayland/wayland_backend.hpp"
#include "platform/linux_wayland/wayland_clipboard.hpp"
#include "platform/linux_wayland/wayland_permissions.hpp"
#include "platform/linux_x11/x11_backend.hpp"
#include "platform/linux_x11/x11_clipboard.hpp"
#include "platform/linux_x11/x11_permissions.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace loquanta;
using namespace loquanta::platform;
using namespace loquanta::test;
namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

ClipboardBytes bytes(const std::string& s) { return ClipboardBytes(s.begin(), s.end()); }

// A fake tool that logs "<name> <args>" and exits with `status`.
std::string logging_tool(const std::string& name, const fs::path& log, int status = 0) {
    // The script sets its own PATH because the tests reduce the inherited one to the folder of
    // fakes. "$*" joins the arguments with spaces, so a logged line shows their order and text but
    // not where one argument ends.
    return "PATH=/usr/bin:/bin\necho \"" + name + " $*\" >> '" + log.string() + "'\nexit " + std::to_string(status);
}

// A fake clipboard tool over a folder: a read prints the file named after
// the format ("/" and ";" spelled "_"), or fails when there is none; a write
// logs the format and the number of bytes it was given. `format_arg` is the
// position of the format among the arguments, `read_flag`/`write_flag` how a
// read or write is recognised, `list_args` the listing command.
std::string clipboard_tool(const std::string& name, const fs::path& clip, const fs::path& log) {
    // FORMAT_ARG is set by the line the caller puts in front: with 4, the eval turns into t=${4},
    // which for "xclip -selection clipboard -t image/png -o" is image/png, read from the file
    // image_png. A write is known by a final -i (xclip) or a leading --type (wl-copy); wl-paste
    // has --no-newline first and so counts as a read. WRITE_STATUS sets the exit status of a
    // write, and a HANG file makes the listing sleep for 30 s, with exec so that no shell is left
    // waiting around it.
    return "PATH=/usr/bin:/bin\n"
           "echo \"" + name + " $*\" >> '" + log.string() + "'\n"
           "clip='" + clip.string() + "'\n"
           "case \"$*\" in\n"
           "  *TARGETS*|*--list-types*) f=\"$clip/LIST\" ;;\n"
           "  *--clear*) exit 0 ;;\n"
           "  *) eval \"t=\\${$FORMAT_ARG}\"; f=\"$clip/$(printf %s \"$t\" | tr '/;=' '___')\" ;;\n"
           "esac\n"
           "case \"$*\" in\n"
           "  *' -i'|'--type '*) n=$(cat | wc -c); echo \"wrote $t $n\" >> '" + log.string() + "'; exit ${WRITE_STATUS:-0} ;;\n"
           "esac\n"
           "[ -f \"$f\" ] || exit 1\n"
           "[ -f \"$clip/HANG\" ] && [ \"$f\" = \"$clip/LIST\" ] && exec sleep 30\n"
           "cat \"$f\"\n";
}

// Has to replace the same characters as the tr call in clipboard_tool, or the fake would not find
// what offer() stored: "text/plain;charset=utf-8" becomes "text_plain_charset_utf-8" in both.
std::string format_file(const std::string& format) {
    std::string name = format;
    for (char& c : name)
        if (c == '/' || c == ';' || c == '=') c = '_';
    return name;
}

// Gives each test an empty tool folder as its whole PATH, a clip folder that the fake clipboard
// tools read, one call log they share, and a private root for proc and dev. A test adds just the
// tools it wants found, runs the code, and compares calls() and logs with what it expects.
class LinuxPasteTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools = std::make_unique<ToolDir>(scratch.path() / "bin");
        clip = scratch.path() / "clip";
        fs::create_directories(clip);
        log = scratch.path() / "calls.log";
        root = scratch.path() / "root";
        fs::create_directories(root / "proc");
        fs::create_directories(root / "dev");
        // PATH is replaced, not extended: a tool that the test has not scripted is missing even
        // when the machine has it installed.
        path = std::make_unique<ScopedEnv>("PATH", tools->path().string());
        // With no DISPLAY, the in-process X11 keyboard controller cannot open a display, so it
        // cannot stand in unnoticed for a missing or failing xdotool.
        no_display = std::make_unique<ScopedEnv>("DISPLAY", std::nullopt);
        no_socket = std::make_unique<ScopedEnv>("YDOTOOL_SOCKET", std::nullopt);
    }

    // Points the checks of /proc and /dev/uinput at the scratch tree, so the results do not depend
    // on the machine's own daemon or device.
    linux_common::InputEnvironment env() const { return {.root = root}; }

    void offer(const std::string& format, const std::string& content) const {
        write_text(clip / format_file(format), content);
    }
    // An empty list still creates LIST and so means a clipboard that offers nothing. Not calling
    // this at all leaves the file out, and the fake then exits with 1, as a failed listing does.
    void list(const Strings& formats) const {
        std::string text;
        for (const auto& f : formats) text += f + "\n";
        write_text(clip / "LIST", text);
    }
    // xclip and wl-paste/wl-copy fakes over the clip folder.
    void fake_xclip() const {
        // The number is the position of the format on each command line: fourth in "-selection
        // clipboard -t FORMAT", third in "--no-newline --type FORMAT", second in "--type FORMAT".
        // If the code under test orders its arguments differently, these have to follow.
        tools->script("xclip", "FORMAT_ARG=4\n" + clipboard_tool("xclip", clip, log));
    }
    void fake_wl_clipboard() const {
        tools->script("wl-paste", "FORMAT_ARG=3\n" + clipboard_tool("wl-paste", clip, log));
        tools->script("wl-copy", "FORMAT_ARG=2\n" + clipboard_tool("wl-copy", clip, log));
    }
    // A listening socket where ydotoold would put its own.
    std::string daemon_socket() {
        const fs::path socket_path = scratch.path() / "ydotool.sock";
        // bind() fails on a path that already exists, and closing a Unix socket does not remove
        // its file, so a second call in the same test needs this.
        fs::remove(socket_path);
        // The fixture owns the descriptor. A test that calls this in a loop has to close it and
        // set it to -1 before the next round, because the old value is overwritten here; TearDown
        // closes whatever is left.
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        EXPECT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(socket_fd, 1);
        return socket_path.string();
    }
    void TearDown() override {
        if (socket_fd >= 0) ::close(socket_fd);
    }

    Strings calls() const { return file_lines(log); }

    // Declared first and so destroyed last: the environment overrides below are undone before the
    // folders they point to are deleted.
    ScratchDir scratch;
    std::unique_ptr<ToolDir> tools;
    fs::path clip, log, root;
    std::unique_ptr<ScopedEnv> path, no_display, no_socket;
    int socket_fd = -1;
    LogCapture logs;
};

// --- chords and command lines ---------------------------------------------

TEST(PasteChord, SetChordTrimsLowerCasesAndDefaults) {
    linux_x11::X11Paster paster;
    EXPECT_EQ(paster.chord(), "ctrl+v");
    // Blank input, whether empty or just spaces, falls back to ctrl+v instead of leaving the
    // paster without a chord. Other input is trimmed and lower-cased, but key names are not
    // translated at this stage.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Ctrl+Shift+V ", "ctrl+shift+v"}, {"", "ctrl+v"}, {"   ", "ctrl+v"}, {"SHIFT+Insert", "shift+insert"}};
    for (const auto& [given, stored] : cases) {
        paster.set_chord(given);
        EXPECT_EQ(paster.chord(), stored) << given;
    }
}

TEST(PasteChord, CommandLinesPerTool) {
    // ydotool is optional because it takes numeric key codes from a fixed table and may have no
    // command for a chord, whereas xdotool and wtype accept key names and let an unknown one such
    // as f13 through.
    struct Case {
        std::string chord, xdotool;
        std::optional<Strings> ydotool;
        Strings wtype;
    };
    // Keys go down in the order of the chord and up in reverse. For ctrl+shift+v, ydotool gets 29,
    // 42 and 47 with :1 and then 47, 42 and 29 with :0, and wtype pairs -M with -m for modifiers
    // and -P with -p for the key. Aliases are resolved per tool: "win" is super for xdotool, 125
    // for ydotool and logo for wtype.
    const std::vector<Case> cases{
        {"ctrl+v", "ctrl+v", Strings{"key", "29:1", "47:1", "47:0", "29:0"}, {"-M", "ctrl", "-P", "v", "-p", "v", "-m", "ctrl"}},
        {"ctrl+shift+v", "ctrl+shift+v", Strings{"key", "29:1", "42:1", "47:1", "47:0", "42:0", "29:0"},
         {"-M", "ctrl", "-M", "shift", "-P", "v", "-p", "v", "-m", "shift", "-m", "ctrl"}},
        {"shift+ins", "shift+Insert", Strings{"key", "42:1", "110:1", "110:0", "42:0"},
         {"-M", "shift", "-P", "Insert", "-p", "Insert", "-m", "shift"}},
        {"control+alt+v", "ctrl+alt+v", Strings{"key", "29:1", "56:1", "47:1", "47:0", "56:0", "29:0"},
         {"-M", "ctrl", "-M", "alt", "-P", "v", "-p", "v", "-m", "alt", "-m", "ctrl"}},
        {"win+v", "super+v", Strings{"key", "125:1", "47:1", "47:0", "125:0"},
         {"-M", "logo", "-P", "v", "-p", "v", "-m", "logo"}},
        // A token outside the ydotool table: no ydotool command at all.
        {"ctrl+f13", "ctrl+f13", std::nullopt, {"-M", "ctrl", "-P", "f13", "-p", "f13", "-m", "ctrl"}},
        // The keys of spoken commands, by their key symbol and kernel code.
        {"ctrl+backspace", "ctrl+BackSpace", Strings{"key", "29:1", "14:1", "14:0", "29:0"},
         {"-M", "ctrl", "-P", "BackSpace", "-p", "BackSpace", "-m", "ctrl"}},
        {"enter", "Return", Strings{"key", "28:1", "28:0"}, {"-P", "Return", "-p", "Return"}},
        {"shift+home", "shift+Home", Strings{"key", "42:1", "102:1", "102:0", "42:0"},
         {"-M", "shift", "-P", "Home", "-p", "Home", "-m", "shift"}},
        {"ctrl+a", "ctrl+a", Strings{"key", "29:1", "30:1", "30:0", "29:0"},
         {"-M", "ctrl", "-P", "a", "-p", "a", "-m", "ctrl"}},
        // Modifiers only: the main key is "v".
        {"ctrl", "ctrl", Strings{"key", "29:1", "29:0"}, {"-M", "ctrl", "-P", "v", "-p", "v", "-m", "ctrl"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linux_x11::xdotool_chord(c.chord), c.xdotool) << c.chord;
        EXPECT_EQ(linux_wayland::ydotool_arguments(c.chord), c.ydotool) << c.chord;
        EXPECT_EQ(linux_wayland::wtype_arguments(c.chord), c.wtype) << c.chord;
    }
}

// --- the Wayland paste ladder ----------------------------------------------

TEST_F(LinuxPasteTest, WaylandPasteLadder) {
    struct Case {
        std::string name;
        bool ydotool = false;
        int ydotool_status = 0;
        std::string daemon;  // "socket", "process" or "" (none)
        bool uinput = false;
        bool wtype = false;
        int wtype_status = 0;
        std::string chord = "ctrl+v";
        Strings calls;
        Strings logged;  // pieces of log lines, in order
    };
    const std::string wtype_v = "wtype -M ctrl -P v -p v -m ctrl";
    const std::string no_tool =
        "No working Wayland paste tool. Install ydotool (+ydotoold, /dev/uinput) or wtype (sway/Hyprland).";
    const std::string no_daemon =
        "ydotool present but ydotoold isn't running; start it (and ensure /dev/uinput is writable). "
        "Falling back to wtype.";
    // ydotool comes first and is run when the tool, its daemon, a writable uinput and a code for
    // the chord are all there; the first row has wtype as well and must not use it. Any gap, or a
    // failing exit status, moves on to wtype. The no_tool message ends the ladder when wtype is
    // absent or fails too.
    const std::vector<Case> cases{
        {"ydotool usable", true, 0, "socket", true, true, 0, "ctrl+v", {"ydotool key 29:1 47:1 47:0 29:0"}, {}},
        {"daemon found as a process", true, 0, "process", true, false, 0, "ctrl+shift+v",
         {"ydotool key 29:1 42:1 47:1 47:0 42:0 29:0"}, {}},
        {"no daemon", true, 0, "", true, true, 0, "ctrl+v", {wtype_v}, {no_daemon}},
        {"no daemon, no wtype", true, 0, "", true, false, 0, "ctrl+v", {}, {no_daemon, no_tool}},
        {"no uinput", true, 0, "socket", false, true, 0, "ctrl+v", {wtype_v},
         {"/dev/uinput not writable; ydotool paste will fail. Falling back to wtype."}},
        {"ydotool fails", true, 3, "socket", true, true, 0, "ctrl+v", {"ydotool key 29:1 47:1 47:0 29:0", wtype_v},
         {"ydotool paste returned 3; trying wtype."}},
        {"chord outside the ydotool table", true, 0, "socket", true, true, 0, "ctrl+f13",
         {"wtype -M ctrl -P f13 -p f13 -m ctrl"}, {"Unsupported paste chord 'ctrl+f13' for ydotool."}},
        {"wtype only, failing", false, 0, "", false, true, 1, "ctrl+v", {wtype_v}, {"wtype paste returned 1.", no_tool}},
        {"no tool at all", false, 0, "", false, false, 0, "ctrl+v", {}, {no_tool}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so the log, tools, process folder and device of the previous
        // row have to go first, or a row could pass on what an earlier one left.
        fs::remove(log);
        fs::remove(tools->path() / "ydotool");
        fs::remove(tools->path() / "wtype");
        fs::remove_all(root / "proc");
        fs::create_directories(root / "proc");
        fs::remove(root / "dev" / "uinput");
        logs.clear();
        if (c.ydotool) tools->script("ydotool", logging_tool("ydotool", log, c.ydotool_status));
        if (c.wtype) tools->script("wtype", logging_tool("wtype", log, c.wtype_status));
        // An empty ordinary file is enough, since the check is whether the path can be written.
        if (c.uinput) write_text(root / "dev" / "uinput", "");
        std::optional<std::string> socket_path;
        // Without this the optional stays empty and the variable is unset for the row, so no
        // socket is announced through the environment.
        if (c.daemon == "socket") socket_path = daemon_socket();
        if (c.daemon == "process") {
            fs::create_directories(root / "proc" / "4242");
            // The daemon is found by the name in a numbered process folder; the line break is
            // there because the kernel ends comm with one.
            write_text(root / "proc" / "4242" / "comm", "ydotoold\n");
        }
        ScopedEnv socket_env("YDOTOOL_SOCKET", socket_path);

        linux_wayland::WaylandPaster paster(env());
        paster.set_chord(c.chord);
        paster.paste();

        // Comparing the whole list also catches a chord sent twice, which would paste the text
        // twice.
        EXPECT_EQ(calls(), c.calls);
        for (const auto& piece : c.logged) EXPECT_TRUE(logs.contains(piece)) << piece;
        if (c.logged.empty()) {
            // A paste that works at the first attempt must log nothing. front() is evaluated only
            // when the check fails, when there is at least one line.
            EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
        }
        // Closing the socket leaves no listening daemon for the next row, and -1 keeps TearDown
        // from closing the same number again.
        if (socket_fd >= 0) ::close(socket_fd), socket_fd = -1;
    }
}

// --- the X11 paste ------------------------------------------------------------

TEST_F(LinuxPasteTest, X11PasteRunsXdotoolAndFallsBackToTheInProcessController) {
    tools->script("xdotool", logging_tool("xdotool", log));
    linux_x11::X11Paster paster;
    paster.paste();
    EXPECT_EQ(calls(), Strings{"xdotool key --clearmodifiers ctrl+v"});
    EXPECT_TRUE(logs.lines().empty());

    // xdotool fails and there is no display for the controller either.
    fs::remove(log);
    // A non-zero status sends paste() on to the in-process controller, which fails as well because
    // the fixture has removed DISPLAY. Both steps are logged and paste() returns without throwing.
    tools->script("xdotool", logging_tool("xdotool", log, 1));
    paster.set_chord("shift+insert");
    paster.paste();
    EXPECT_EQ(calls(), Strings{"xdotool key --clearmodifiers shift+Insert"});
    EXPECT_TRUE(logs.contains("xdotool paste returned 1; falling back to the in-process keyboard controller."));
    EXPECT_TRUE(logs.contains("In-process paste failed (cannot open the X display (is DISPLAY set?)). "
                              "Install xdotool for a reliable paste: sudo apt install xdotool"));
}

// --- the Typer --------------------------------------------------------------------

TEST_F(LinuxPasteTest, TyperPressesChordsThroughTheKeyToolsAndTypesThroughThePaste) {
    struct Case {
        std::string id;
        std::string tool;  // the key tool put on PATH ("" for none)
        int status;
        bool typer;
        Strings calls;  // for press_keys("Ctrl+Backspace", 2)
    };
    // In the row with status 1 two presses are asked for but one call is expected: the first
    // failure throws and the second press is not tried. The rows without a key tool expect no
    // Typer at all, so a caller learns beforehand that keys cannot be sent.
    const std::vector<Case> cases{
        {"linux-x11", "xdotool", 0, true,
         {"xdotool key --clearmodifiers ctrl+BackSpace", "xdotool key --clearmodifiers ctrl+BackSpace"}},
        {"linux-wayland", "wtype", 0, true,
         {"wtype -M ctrl -P BackSpace -p BackSpace -m ctrl", "wtype -M ctrl -P BackSpace -p BackSpace -m ctrl"}},
        {"linux-wayland", "wtype", 1, true, {"wtype -M ctrl -P BackSpace -p BackSpace -m ctrl"}},
        {"linux-x11", "", 0, false, {}},
        {"linux-wayland", "", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.tool + " " + std::to_string(c.status));
        fs::remove(log);
        fs::remove(tools->path() / "xdotool");
        fs::remove(tools->path() / "wtype");
        if (!c.tool.empty()) tools->script(c.tool, logging_tool(c.tool, log, c.status));
        // Made after the tool is in place, because whether a Typer is available depends on what is
        // found on PATH.
        auto backend = c.id == "linux-x11" ? linux_x11::make_x11_backend(env())
                                           : linux_wayland::make_wayland_backend(env());
        auto typer = make_typer(*backend);
        ASSERT_EQ(typer != nullptr, c.typer);
        // The rows without a Typer end here; everything below would dereference it.
        if (!typer) continue;
        EXPECT_TRUE(typer->supports_incremental());
        if (c.status == 0) EXPECT_NO_THROW(typer->press_keys("Ctrl+Backspace", 2));
        else EXPECT_THROW(typer->press_keys("Ctrl+Backspace", 2), std::runtime_error);
        EXPECT_EQ(calls(), c.calls);
    }

    // type_text is the clipboard's paste cycle, never typed characters.
    fake_xclip();
    tools->script("xdotool", logging_tool("xdotool", log));
    fs::remove(log);
    offer("UTF8_STRING", "user's clipboard");
    list({"UTF8_STRING"});
    // The backend pointer is a temporary that is gone after this statement, so the Typer has to
    // work without its caller holding on to the backend.
    auto typer = make_typer(*linux_x11::make_x11_backend(env()));
    ASSERT_TRUE(typer);
    typer->type_text("Grüße\r\naus Köln");
    const Strings seen = calls();
    // "Grüße" is 7 bytes in UTF-8 and "aus Köln" is 9, which makes 16: both characters of the line
    // break are dropped and no space takes their place, as that would give 17.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "wrote UTF8_STRING 16"), seen.end())
        << "the text without its line break";
    EXPECT_NE(std::find(seen.begin(), seen.end(), "xdotool key --clearmodifiers ctrl+v"), seen.end());
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("xdotool type", 0) == 0; }), 0);
}

// --- snapshots ------------------------------------------------------------------

TEST_F(LinuxPasteTest, SnapshotKeepsOneTextFormatAndTheRichOnes) {
    fake_xclip();
    struct Case {
        std::string name;
        // A failed listing and an empty one differ: the first makes the manager try formats
        // blindly, the second means that there is nothing to save.
        std::optional<Strings> listed;  // nullopt: the listing fails
        std::vector<std::pair<std::string, std::string>> readable;
        ClipboardSnapshot expected;
    };
    // One text format is kept, the preferred one among those offered, so UTF8_STRING wins over
    // STRING, and rich formats are added beside it. A format that is offered but yields no bytes
    // is left out, so it cannot be restored as an empty entry.
    const std::vector<Case> cases{
        {"UTF8_STRING and STRING", Strings{"TARGETS", "UTF8_STRING", "STRING"},
         {{"UTF8_STRING", "héllo"}, {"STRING", "hello"}}, {{"UTF8_STRING", bytes("héllo")}}},
        {"TEXT only", Strings{"TARGETS", "TEXT"}, {{"TEXT", "plain"}}, {{"TEXT", bytes("plain")}}},
        {"text and image", Strings{"UTF8_STRING", "image/png"}, {{"UTF8_STRING", "cap"}, {"image/png", tiny_png()}},
         {{"UTF8_STRING", bytes("cap")}, {"image/png", bytes(tiny_png())}}},
        // An owner that answers every request (as xclip does) is only asked for what it offers.
        {"unoffered formats are not read", Strings{"STRING"},
         {{"STRING", "s"}, {"UTF8_STRING", "u"}, {"text/html", "<b>"}}, {{"STRING", bytes("s")}}},
        {"an offered format that prints nothing", Strings{"UTF8_STRING", "text/html"},
         {{"UTF8_STRING", ""}, {"text/html", "<i>x</i>"}}, {{"text/html", bytes("<i>x</i>")}}},
        {"listing fails: every format is tried", std::nullopt,
         {{"STRING", "s"}, {"text/uri-list", "file:///x"}}, {{"STRING", bytes("s")}, {"text/uri-list", bytes("file:///x")}}},
        {"nothing offered", Strings{}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftover format files would be readable in the next row, above all in the one where the
        // listing fails and every format is tried.
        fs::remove_all(clip);
        fs::create_directories(clip);
        fs::remove(log);
        // Leaving LIST out is what makes the fake's listing exit with 1.
        if (c.listed) list(*c.listed);
        for (const auto& [format, content] : c.readable) offer(format, content);
        linux_x11::X11ClipboardManager manager;
        EXPECT_EQ(manager.save(), c.expected);
        // Each read starts a process and holds up the paste, so their number is bounded in every
        // row, whatever the owner offers.
        EXPECT_LE(calls().size(), 10u);
        if (c.name.rfind("listing fails", 0) == 0) {
            // The listing, four text reads up to STRING ... then all five rich ones.
            EXPECT_EQ(calls().size(), 1u + 3u + 5u);
        }
    }
}

TEST_F(LinuxPasteTest, WaylandSnapshotUsesWlPaste) {
    fake_wl_clipboard();
    // Five of the six formats are text. The first is read and the other four are skipped, so the
    // expected calls are the listing, one text read and the image.
    list({"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT", "image/png"});
    offer("text/plain;charset=utf-8", "wäy");
    offer("text/plain", "way");
    offer("image/png", tiny_png());
    linux_wayland::WaylandClipboardManager manager(200, 2500, env());
    EXPECT_EQ(manager.save(), (ClipboardSnapshot{{"text/plain;charset=utf-8", bytes("wäy")},
                                                 {"image/png", bytes(tiny_png())}}));
    EXPECT_EQ(calls(), (Strings{"wl-paste --list-types", "wl-paste --no-newline --type text/plain;charset=utf-8",
                                "wl-paste --no-newline --type image/png"}));
}

TEST_F(LinuxPasteTest, AHangingToolIsAbandonedAfterTheReadTimeout) {
    fake_xclip();
    list({"UTF8_STRING"});
    // Only the listing looks for this file, so the read of UTF8_STRING still answers at once.
    write_text(clip / "HANG", "");  // the listing hangs
    offer("UTF8_STRING", "still read");
    // The second number is the read timeout in milliseconds. After 0.3 s the listing counts as
    // failed and the formats are tried directly, which finds the text. Had the manager waited out
    // the 30 s, the listing would have ended empty but successful and the snapshot would be empty.
    linux_x11::X11ClipboardManager manager(200, 300);
    EXPECT_EQ(manager.save(), (ClipboardSnapshot{{"UTF8_STRING", bytes("still read")}}));
}

TEST_F(LinuxPasteTest, RestoreWritesRichFormatsInListOrderThenTheText) {
    fake_xclip();
    linux_x11::X11ClipboardManager manager;
    // The text is given first but has to be written last: each xclip write takes over the
    // selection from the one before, so the last format written is what remains on the clipboard.
    // The rich formats follow the manager's own order, not the order given here. One value is a
    // string and the others are bytes, so both kinds are covered.
    manager.restore({{"UTF8_STRING", bytes("cap")},
                     {"image/png", bytes(tiny_png())},
                     {"text/html", std::string("<p>é</p>")},
                     {"text/uri-list", bytes("file:///a")}});
    const auto written = calls();
    Strings writes;
    // Each write leaves two lines in the log, the command and what it received; only the second
    // kind tells the size.
    for (const auto& line : written)
        if (line.rfind("wrote ", 0) == 0) writes.push_back(line);
    // Sizes are in bytes: "<p>é</p>" has eight characters but counts 9, because é takes two.
    EXPECT_EQ(writes, (Strings{"wrote text/html 9", "wrote image/png " + std::to_string(tiny_png().size()),
                               "wrote text/uri-list 9", "wrote UTF8_STRING 3"}));
    EXPECT_EQ(written.front(), "xclip -selection clipboard -t text/html -i");

    fs::remove(log);
    // Restoring an empty snapshot runs no tool, not even a clearing one. Clearing is part of the
    // paste cycle, as EmptySnapshotMeansTheClipboardIsClearedAfterwards shows.
    manager.restore({});
    EXPECT_TRUE(calls().empty());
}

// --- the paste cycle with fake tools ------------------------------------------

TEST_F(LinuxPasteTest, X11CycleCallsTheToolsInOrder) {
    fake_xclip();
    tools->script("xdotool", logging_tool("xdotool", log));
    list({"TARGETS", "UTF8_STRING"});
    offer("UTF8_STRING", "before");
    // A restore delay of zero keeps the test short; the order of the steps does not depend on it.
    linux_x11::X11ClipboardManager manager(0, 2500);
    EXPECT_TRUE(manager.paste_text("dictated ✓"));
    // The order is the contract: save, place the new text, press the chord, put the old text back.
    // Saving later would store the dictated text as the user's own, and pressing the chord earlier
    // would paste the old one. "dictated ✓" is 12 bytes, as the tick takes three, and "before" is
    // 6.
    EXPECT_EQ(calls(), (Strings{"xclip -selection clipboard -t TARGETS -o",
                                "xclip -selection clipboard -t UTF8_STRING -o",
                                "xclip -selection clipboard -t UTF8_STRING -i", "wrote UTF8_STRING 12",
                                "xdotool key --clearmodifiers ctrl+v",
                                "xclip -selection clipboard -t UTF8_STRING -i", "wrote UTF8_STRING 6"}));
}

TEST_F(LinuxPasteTest, EmptySnapshotMeansTheClipboardIsClearedAfterwards) {
    fake_xclip();
    fake_wl_clipboard();
    tools->script("xdotool", logging_tool("xdotool", log));
    tools->script("wtype", logging_tool("wtype", log));
    // No format was offered and there is no LIST, so the snapshot is empty. Afterwards the
    // dictated text must not stay on the clipboard: X11 gets an empty UTF8_STRING written over it,
    // while Wayland has a command for clearing.
    linux_x11::X11ClipboardManager x11(0, 2500);
    EXPECT_TRUE(x11.paste_text("x"));
    EXPECT_EQ(calls().back(), "wrote UTF8_STRING 0");

    fs::remove(log);
    linux_wayland::WaylandClipboardManager wayland(0, 2500, env());
    EXPECT_TRUE(wayland.paste_text("y"));
    EXPECT_EQ(calls().back(), "wl-copy --clear");
}

TEST_F(LinuxPasteTest, TextThatCannotBePlacedIsNotPasted) {
    // The writing tool is missing: the chord would paste the old clipboard.
    tools->script("xdotool", logging_tool("xdotool", log));
    tools->script("wtype", logging_tool("wtype", log));
    // xclip is deliberately not scripted. Saving then gives an empty snapshot without an error,
    // and the failure shows in paste_text, which returns false.
    linux_x11::X11ClipboardManager x11(0, 2500);
    EXPECT_EQ(x11.save(), ClipboardSnapshot{});
    EXPECT_FALSE(x11.paste_text("secret-free text"));
    EXPECT_TRUE(logs.contains("xclip not found; cannot set clipboard on X11."));
    linux_wayland::WaylandClipboardManager wayland(0, 2500, env());
    EXPECT_FALSE(wayland.paste_text("text"));
    EXPECT_TRUE(logs.contains("wl-copy not found; cannot set clipboard on Wayland."));
    // Both key tools are on PATH and would have logged a chord, so an empty log proves that none
    // was pressed.
    EXPECT_TRUE(calls().empty());

    // The writing tool fails.
    fake_xclip();
    // The fake tool inherits this variable and exits with 1 after it has read its input, so the
    // write is attempted and then reported as failed.
    ScopedEnv failing("WRITE_STATUS", "1");
    EXPECT_FALSE(x11.paste_text("text"));
    // The listing, the reads and the failed write may appear in the log, but not the key tool,
    // since the clipboard cannot be relied on to hold the new text.
    for (const auto& line : calls()) EXPECT_EQ(line.find("xdotool"), std::string::npos) << line;
}

// --- diagnostics --------------------------------------------------------------

TEST_F(LinuxPasteTest, X11Diagnostics) {
    // xtest is the answer of the probe passed to X11Permissions, so the in-process route can be
    // switched on and off without an X server.
    struct Case {
        Strings tools;
        bool xtest;
        bool can_paste;
        util::Json hint;
    };
    // Pasting needs xclip together with either xdotool or XTEST. The last row has two ways to
    // press keys but no clipboard tool, so it cannot paste. The hint is null exactly in the rows
    // that can.
    const std::vector<Case> cases{
        {{"xclip", "xdotool"}, false, true, nullptr},
        {{"xclip"}, true, true, nullptr},
        {{"xclip"}, false, false, "Install xdotool for a reliable paste: sudo apt install xdotool"},
        {{"xdotool"}, true, false,
         "Install xclip (clipboard) and xdotool (paste): e.g. sudo apt install xclip xdotool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Json(c.tools).dump() + (c.xtest ? " +xtest" : ""));
        // The whole folder is emptied, so each row's list of tools is complete.
        fs::remove_all(tools->path());
        fs::create_directories(tools->path());
        for (const auto& t : c.tools) tools->script(t, "exit 0");
        linux_x11::X11Permissions permissions(env(), [&] { return c.xtest; });
        const util::Json d = permissions.diagnostics();
        EXPECT_EQ(d["xclip"], std::find(c.tools.begin(), c.tools.end(), "xclip") != c.tools.end());
        EXPECT_EQ(d["xdotool"], std::find(c.tools.begin(), c.tools.end(), "xdotool") != c.tools.end());
        EXPECT_EQ(d["can_paste"], c.can_paste);
        EXPECT_EQ(d["paste_hint"], c.hint);
        EXPECT_TRUE(d.contains("input_readable") && d.contains("session"));
        // check() has to agree with the diagnostics, or the permission state and the paste hint
        // would contradict each other.
        EXPECT_EQ(permissions.check().at("accessibility"), c.can_paste);
    }
}

TEST_F(LinuxPasteTest, WaylandDiagnostics) {
    struct Case {
        Strings tools;
        bool daemon, uinput, can_paste;
        util::Json hint;
    };
    const std::string install_both =
        "Install ydotool (+ydotoold) or, on sway/Hyprland, wtype, to synthesize the paste keystroke.";
    // Pasting needs both wl-clipboard tools and either wtype alone or ydotool with its daemon and
    // a writable uinput. With several ydotool conditions unmet, the hint names the daemon first:
    // the first row lacks both and mentions uinput access just in passing. A missing clipboard
    // tool adds its own hint in front, joined by a space, even when one of the two is present.
    const std::vector<Case> cases{
        {{"wl-copy", "wl-paste", "ydotool"}, false, false, false,
         "Start the ydotoold daemon (and add /dev/uinput access) so ydotool can paste."},
        {{"wl-copy", "wl-paste", "ydotool"}, true, false, false,
         "Make /dev/uinput writable (udev rule / group) for ydotool."},
        {{"wl-copy", "wl-paste", "ydotool"}, true, true, true, nullptr},
        {{"wl-copy", "wl-paste", "wtype"}, false, false, true, nullptr},
        {{"wl-copy", "wl-paste"}, false, false, false, install_both},
        {{"wtype"}, false, false, false, "Install wl-clipboard: sudo apt install wl-clipboard"},
        {{"wl-paste", "ydotool"}, false, false, false,
         "Install wl-clipboard: sudo apt install wl-clipboard Start the ydotoold daemon (and add /dev/uinput "
         "access) so ydotool can paste."},
        {{}, false, false, false, "Install wl-clipboard: sudo apt install wl-clipboard " + install_both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(util::Json(c.tools).dump() + (c.daemon ? " +daemon" : "") + (c.uinput ? " +uinput" : ""));
        fs::remove_all(tools->path());
        fs::create_directories(tools->path());
        for (const auto& t : c.tools) tools->script(t, "exit 0");
        fs::remove(root / "dev" / "uinput");
        if (c.uinput) write_text(root / "dev" / "uinput", "");
        std::optional<std::string> socket_path;
        if (c.daemon) socket_path = daemon_socket();
        // Lives until the end of the row, so the socket is announced while diagnostics() and
        // check() both look for the daemon.
        ScopedEnv socket_env("YDOTOOL_SOCKET", socket_path);

        linux_wayland::WaylandPermissions permissions(env());
        const util::Json d = permissions.diagnostics();
        auto has = [&](const char* t) { return std::find(c.tools.begin(), c.tools.end(), t) != c.tools.end(); };
        EXPECT_EQ(d["wl_copy"], has("wl-copy"));
        EXPECT_EQ(d["wl_paste"], has("wl-paste"));
        EXPECT_EQ(d["ydotool"], has("ydotool"));
        EXPECT_EQ(d["wtype"], has("wtype"));
        EXPECT_EQ(d["ydotoold_running"], c.daemon);
        EXPECT_EQ(d["can_paste"], c.can_paste);
        EXPECT_EQ(d["paste_hint"], c.hint);
        EXPECT_EQ(permissions.check().at("accessibility"), c.can_paste);
        // The next row may expect no daemon, and daemon_socket() would overwrite a descriptor that
        // is still open.
        if (socket_fd >= 0) ::close(socket_fd), socket_fd = -1;
    }
}

// --- the backends through the factory -----------------------------------------

TEST_F(LinuxPasteTest, BackendsPlugIntoTheFactory) {
    tools->script("xclip", "exit 0");
    tools->script("wl-copy", "exit 0");
    tools->script("wl-paste", "exit 0");
    tools->script("wtype", "exit 0");
    for (const std::string id : {"linux-x11", "linux-wayland"}) {
        SCOPED_TRACE(id);
        BackendModulePtr backend = backend_for(id);
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->id(), id);
        auto manager = make_clipboard(*backend, 120, 100);
        ASSERT_TRUE(manager);
        // The factory takes milliseconds and the manager reports seconds: 120 becomes 0.12. The
        // timeout of 100 ms comes out as 0.3 s, because a shorter one is raised to that minimum.
        EXPECT_DOUBLE_EQ(manager->restore_floor_s(), 0.12);
        EXPECT_DOUBLE_EQ(manager->read_timeout_s(), 0.3);
        if (id == "linux-x11") {
            // dynamic_cast on a pointer gives null for any other type, so these checks prove which
            // concrete class the factory chose, not merely that it returned something.
            EXPECT_TRUE(dynamic_cast<linux_x11::X11ClipboardManager*>(manager.get()));
            EXPECT_TRUE(dynamic_cast<linux_x11::X11Clipboard*>(backend->Clipboard().get()));
            EXPECT_TRUE(dynamic_cast<linux_x11::X11Paster*>(backend->PasterImpl().get()));
            EXPECT_TRUE(dynamic_cast<linux_x11::X11Permissions*>(make_permissions(*backend).get()));
        } else {
            EXPECT_TRUE(dynamic_cast<linux_wayland::WaylandClipboardManager*>(manager.get()));
            EXPECT_TRUE(dynamic_cast<linux_wayland::WaylandClipboard*>(backend->Clipboard().get()));
            EXPECT_TRUE(dynamic_cast<linux_wayland::WaylandPaster*>(backend->PasterImpl().get()));
            EXPECT_TRUE(dynamic_cast<linux_wayland::WaylandPermissions*>(make_permissions(*backend).get()));
        }
        // wtype is on PATH; on X11 neither xdotool nor a display is there.
        EXPECT_EQ(make_typer(*backend) != nullptr, id == "linux-wayland");
        // Both backends have to supply these two keys, whatever else their diagnostics contain, so
        // that callers can read them without knowing the session type.
        const util::Json d = diagnostics(*backend);
        EXPECT_TRUE(d.contains("can_paste") && d.contains("paste_hint")) << d.dump();
    }
}

}  // namespace
