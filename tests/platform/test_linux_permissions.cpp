// The Linux session facts behind the permission map and the diagnostics, on
// fake system trees with and without access, and the Linux backend as the
// factory hands it out.

#include "fake_input_tree.hpp"

#include "core/logging.hpp"
#include "platform/factory.hpp"
#include "platform/linux_common/environment_probes.hpp"
#include "platform/linux_common/linux_backend.hpp"
#include "platform/linux_wayland/wayland_clipboard.hpp"
#include "platform/linux_x11/x11_clipboard.hpp"
#include "platform/linux_common/linux_permissions.hpp"
#include "platform/linux_common/linux_triggers.hpp"
#include "util/pyformat.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

using namespace loquanta;
using namespace loquanta::test;
using namespace loquanta::platform;
using namespace loquanta::platform::linux_common;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A session for the user "alice" (this process's user id) in the groups
// input and audio, with primary group "alice".
void write_accounts(const FakeInputTree& tree) {
    tree.write("etc/passwd",
               util::pyformat("nobody:x:65534:65534::/:/bin/false\nalice:x:%d:1000::/home/alice:/bin/bash\n",
                              ::getuid()));
    tree.write("etc/group", "input:x:104:alice\naudio:x:29:bob,alice\nalice:x:1000:\nwheel:x:10:bob\n");
}

// Runs `probe` in a child process with the rights of "nobody" when this
// process is root (root may read anything), else in this process.
bool as_unprivileged(const std::function<bool()>& probe) {
    if (::geteuid() != 0) return probe();
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        char answer = 'e';
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            answer = probe() ? '1' : '0';
        }
        [[maybe_unused]] auto n = ::write(fds[1], &answer, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char answer = 'e';
    [[maybe_unused]] auto n = ::read(fds[0], &answer, 1);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_NE(answer, 'e') << "could not run the probe unprivileged";
    return answer == '1';
}

// Paste tools present, as the X11 and Wayland backends report them.
class PastingPermissions : public LinuxPermissions {
public:
    using LinuxPermissions::LinuxPermissions;
    util::Json diagnostics() override {
        util::Json map = LinuxPermissions::diagnostics();
        map["can_paste"] = true;
        return map;
    }
};

class LogCapture : public core::LogSink {
public:
    LogCapture() : self_(std::shared_ptr<LogCapture>(this, [](LogCapture*) {})) { core::add_log_sink(self_); }
    ~LogCapture() override { core::remove_log_sink(self_); }
    void write(std::string_view line) override { text_ += line; }
    bool contains(const std::string& piece) const { return text_.find(piece) != std::string::npos; }

private:
    std::shared_ptr<LogCapture> self_;
    std::string text_;
};

}  // namespace

TEST(LinuxPermissions, SessionWithAccess) {
    EnvGuard env;
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("YDOTOOL_SOCKET", std::nullopt);
    FakeInputTree tree;
    write_accounts(tree);
    auto mouse = tree.add_device("event3", MOUSE_CAPS);
    tree.write("dev/uinput", "");

    const util::Json expected = util::parse_json(R"({
        "session": "wayland", "evdev_installed": true, "input_readable": true, "in_input_group": true,
        "user_groups": ["alice", "audio", "input"], "uinput_accessible": true, "ydotoold_running": false,
        "input_hint": null})").value.value();
    EXPECT_EQ(base_diagnostics(tree.env()), expected);

    LinuxPermissions permissions(tree.env());
    util::Json with_paste = expected;
    with_paste["can_paste"] = false;
    EXPECT_EQ(permissions.diagnostics(), with_paste);
    const PermissionMap map = {{"input_monitoring", true}, {"accessibility", false}, {"mic", true},
                               {"input_readable", true},   {"in_input_group", true}, {"uinput_accessible", true},
                               {"ydotoold_running", false}};
    EXPECT_EQ(permissions.check(), map);
    EXPECT_FALSE(permissions.all_ok());  // no paste tools in the base

    // A session backend that can paste: check and all_ok follow its diagnostics.
    PastingPermissions pasting(tree.env());
    EXPECT_TRUE(pasting.check().at("accessibility"));
    EXPECT_TRUE(pasting.all_ok());
}

TEST(LinuxPermissions, SessionWithoutAccess) {
    EnvGuard env;
    env.set("XDG_SESSION_TYPE", "");
    env.set("YDOTOOL_SOCKET", std::nullopt);
    FakeInputTree tree;  // an empty dev/input, no dev/uinput
    tree.write("etc/passwd", util::pyformat("alice:x:%d:1000::/home/alice:/bin/bash\n", ::getuid()));
    tree.write("etc/group", "audio:x:29:alice\n");

    const util::Json diag = base_diagnostics(tree.env());
    EXPECT_EQ(diag["session"], "unknown");
    EXPECT_EQ(diag["input_readable"], false);
    EXPECT_EQ(diag["in_input_group"], false);
    EXPECT_EQ(diag["user_groups"], util::Json::array({"audio"}));  // primary group 1000 has no entry
    EXPECT_EQ(diag["uinput_accessible"], false);
    EXPECT_EQ(diag["input_hint"],
              "Cannot read /dev/input. Add your user to the 'input' group (sudo usermod -aG input alice) and "
              "re-login, or add a udev rule.");

    LinuxPermissions permissions(tree.env());
    EXPECT_FALSE(permissions.check().at("input_monitoring"));
    EXPECT_FALSE(permissions.all_ok());
    LogCapture log;
    permissions.request("input_monitoring");
    EXPECT_TRUE(log.contains("INFO [") && log.contains("Linux permission 'input_monitoring' must be granted manually; "
                                                       "see diagnostics for the exact command."));

    // Registration fails the same way, and the log says what to do about it.
    auto backend = make_linux_input_backend("linux-x11", tree.env());
    EXPECT_EQ(backend->register_trigger("ctrl+shift+space", [] {}), nullptr);
    EXPECT_TRUE(log.contains("ERROR [") && log.contains(diag["input_hint"].get<std::string>()));
    EXPECT_FALSE(make_permissions(*backend)->check().at("input_monitoring"));
}

TEST(LinuxPermissions, DeviceAndUinputRightsAreThoseOfTheProcess) {
    FakeInputTree tree;
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(tree.root() / "dev", fs::perms(0755));
    fs::permissions(tree.root() / "dev" / "input", fs::perms(0755));
    auto keyboard = tree.add_device("event0");
    tree.write("dev/uinput", "");
    const fs::path node = tree.root() / "dev" / "input" / "event0";
    const fs::path uinput = tree.root() / "dev" / "uinput";
    const auto env = tree.env();

    ::chmod(node.c_str(), 0600);
    ::chmod(uinput.c_str(), 0600);
    EXPECT_FALSE(as_unprivileged([&] { return input_devices_readable(env); }));
    EXPECT_FALSE(as_unprivileged([&] { return uinput_accessible(env); }));

    ::chmod(node.c_str(), 0644);  // a udev rule made it readable for everyone
    ::chmod(uinput.c_str(), 0666);
    EXPECT_TRUE(as_unprivileged([&] { return input_devices_readable(env); }));
    EXPECT_TRUE(as_unprivileged([&] { return uinput_accessible(env); }));
}

TEST(LinuxPermissions, UserNameFallbacks) {
    struct Case {
        const char* name;
        bool passwd_entry;
        std::optional<std::string> user, logname;
        std::string expected;
    };
    const Case cases[] = {
        {"password database first", true, "carol", "dave", "alice"},
        {"then USER", false, "carol", "dave", "carol"},
        {"then LOGNAME", false, std::nullopt, "dave", "dave"},
        {"an empty USER counts as unset", false, "", "dave", "dave"},
        {"then a question mark", false, std::nullopt, std::nullopt, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        env.set("USER", c.user);
        env.set("LOGNAME", c.logname);
        FakeInputTree tree;
        if (c.passwd_entry) write_accounts(tree);
        tree.write("etc/group", "input:x:104:carol,alice\n");
        EXPECT_EQ(current_user_name(tree.env()), c.expected);
        EXPECT_EQ(in_input_group(tree.env()), c.expected == "carol" || c.expected == "alice");
    }
}

TEST(LinuxPermissions, SystemAccountsAtTheRealRoot) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name;
    const group* primary = ::getgrgid(pw->pw_gid);
    ASSERT_NE(primary, nullptr);
    const std::string primary_name = primary->gr_name;
    const InputEnvironment system;
    EXPECT_EQ(current_user_name(system), name);
    const auto groups = user_groups(system);
    EXPECT_NE(std::find(groups.begin(), groups.end(), primary_name), groups.end());
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));
}

TEST(LinuxPermissions, YdotooldDetection) {
    struct Case {
        const char* name;
        std::function<void(FakeInputTree&, EnvGuard&)> arrange;
        bool running;
    };
    const Case cases[] = {
        {"nothing", [](FakeInputTree&, EnvGuard&) {}, false},
        {"YDOTOOL_SOCKET names an existing path, no process needed",
         [](FakeInputTree& t, EnvGuard& e) {
             t.write("elsewhere/ydo.sock", "");
             e.set("YDOTOOL_SOCKET", (t.root() / "elsewhere/ydo.sock").string());
         },
         true},
        {"YDOTOOL_SOCKET names a missing path",
         [](FakeInputTree& t, EnvGuard& e) { e.set("YDOTOOL_SOCKET", (t.root() / "gone.sock").string()); }, false},
        {"the per-user runtime socket",
         [](FakeInputTree& t, EnvGuard&) { t.write(util::pyformat("run/user/%d/.ydotool_socket", ::getuid()), ""); },
         true},
        {"the shared socket in tmp", [](FakeInputTree& t, EnvGuard&) { t.write("tmp/.ydotool_socket", ""); }, true},
        {"a process called ydotoold", [](FakeInputTree& t, EnvGuard&) { t.write("proc/4242/comm", "ydotoold\n"); },
         true},
        {"other processes",
         [](FakeInputTree& t, EnvGuard&) {
             t.write("proc/77/comm", "ydotool\n");
             t.write("proc/self/comm", "ydotoold\n");  // not a process number
             t.write("proc/80/status", "");          // no comm: skipped
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        env.set("YDOTOOL_SOCKET", std::nullopt);
        FakeInputTree tree;
        c.arrange(tree, env);
        EXPECT_EQ(ydotoold_running(tree.env()), c.running);
        EXPECT_EQ(base_diagnostics(tree.env())["ydotoold_running"], c.running);
    }
}

TEST(LinuxPermissions, ToolsOnThePath) {
    EnvGuard env;
    FakeInputTree tree;
    tree.write("bin/xclip", "#!/bin/sh\n");
    ::chmod((tree.root() / "bin/xclip").c_str(), 0755);
    tree.write("bin/wtype", "not executable");
    ::chmod((tree.root() / "bin/wtype").c_str(), 0644);
    env.set("PATH", (tree.root() / "nowhere").string() + ":" + (tree.root() / "bin").string());
    EXPECT_TRUE(tool_present("xclip"));
    EXPECT_FALSE(tool_present("wtype"));
    EXPECT_FALSE(tool_present("ydotool"));
}

TEST(LinuxPermissions, EvdevLibraryPresence) {
    FakeInputTree tree;
    auto env = tree.env();
    EXPECT_TRUE(evdev_available());
    EXPECT_EQ(base_diagnostics(env)["evdev_installed"], true);
    env.evdev_library = "libevdev-not-installed.so.9";
    EXPECT_EQ(base_diagnostics(env)["evdev_installed"], false);
}

TEST(LinuxBackend, WhatTheFactoryHandsOut) {
    for (const char* id : {"linux-x11", "linux-wayland"}) {
        SCOPED_TRACE(id);
        auto backend = backend_for(id);
        EXPECT_EQ(backend->id(), id);
        EXPECT_NE(dynamic_cast<LinuxBackendBase*>(backend.get()), nullptr);
        // A Typer exactly where a key tool can work.
        const bool keys = std::string(id) == "linux-x11" ? linux_x11::x11_keys_available()
                                                         : linux_wayland::wayland_keys_available(InputEnvironment{});
        EXPECT_EQ(make_typer(*backend) != nullptr, keys);
        EXPECT_EQ(make_multi_chord(*backend, {{"mouse:left+right", [] {}}}), nullptr);
        EXPECT_EQ(make_tap_hold_chord(*backend, "mouse:left+right", {}, {}, {}, std::nullopt), nullptr);
        // Tap/hold on a combo wherever the listener can read input devices.
        EXPECT_EQ(make_tap_hold_keyboard(*backend, "ctrl+shift+space", {}, {}, {}, std::nullopt) != nullptr,
                  input_devices_readable(InputEnvironment{}));
        auto backends = make_backends(*backend);
        EXPECT_TRUE(backends.hotkeys->supports_hold_mode());
        EXPECT_TRUE(backends.mouse->supports_side_buttons());
        const util::Json diag = diagnostics(*backend);
        for (const char* key : {"session", "evdev_installed", "input_readable", "in_input_group", "user_groups",
                                "uinput_accessible", "ydotoold_running", "input_hint", "can_paste"}) {
            EXPECT_TRUE(diag.contains(key)) << key;
        }
        EXPECT_EQ(make_trigger_backend(*backend)->classify("mouse:left+middle").label, "mouse:left+middle");
        // This machine has no input devices: registration fails instead of pretending.
        if (!input_devices_readable(InputEnvironment{})) {
            EXPECT_EQ(make_trigger_backend(*backend)->register_trigger("f9", [] {}), nullptr);
        }
    }
}
