#pragma once
// Helpers for the Linux clipboard and paste tests: environment overrides,
// folders of fake or selected tools to put on PATH, captured log lines, and
// the paste target window (tests/platform/paste_target.cpp).

#include "core/logging.hpp"
#include "support/child_process.hpp"
#include "support/wait.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace loquanta::test {

// Sets (or, with nullopt, removes) an environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A folder of executables for PATH: shell-script fakes and links to real tools.
class ToolDir {
public:
    explicit ToolDir(std::filesystem::path dir);
    // Writes an executable /bin/sh script with this body.
    void script(const std::string& name, const std::string& body) const;
    // Links the real tool of that name (found on the current PATH).
    void link(const std::string& name) const;
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Collects the application's log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool contains(const std::string& piece) const;
    std::vector<std::string> lines() const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

// The standard output of a tool, or nullopt when it does not exit with 0.
std::optional<std::string> tool_output(const std::vector<std::string>& argv, double timeout_s = 5.0);

// Runs a tool that writes the clipboard, feeding it `input`; its output is
// not read (the tool leaves a child behind that serves the clipboard).
bool run_writer(const std::vector<std::string>& argv, const std::string& input, double timeout_s = 5.0);

// Lines of a file (empty when it does not exist).
std::vector<std::string> file_lines(const std::filesystem::path& path);

// The smallest valid PNG (one red pixel).
std::string tiny_png();

// The id of the X window with exactly this title, waiting for it to appear.
std::optional<std::string> x11_window_titled(const std::string& title);

// What trigger callbacks saw, in order: one letter per call.
class FiredLetters {
public:
    std::function<void()> add(char what) {
        return [this, what] {
            std::lock_guard lock(mutex_);
            text_ += what;
        };
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_for(const std::string& expected, double seconds = 5) const {
        return wait_until([&] { return text() == expected; }, seconds);
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// The paste target: a Qt window with one text box, started with extra
// environment variables (DISPLAY, or WAYLAND_DISPLAY and XDG_RUNTIME_DIR, and
// QT_QPA_PLATFORM). Killed when destroyed.
class PasteTarget {
public:
    PasteTarget(const std::filesystem::path& dir, const std::string& title,
                const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<std::string>& extra_args = {});
    ~PasteTarget();
    PasteTarget(const PasteTarget&) = delete;
    PasteTarget& operator=(const PasteTarget&) = delete;

    bool started() const { return process_->started(); }
    bool wait_ready(double timeout_s = 10) const;
    bool wait_focus(double timeout_s = 10) const;
    bool wait_offered(double timeout_s = 10) const;
    // On X11: finds the window by its title and gives it the input focus.
    bool focus_on_x11() const;
    // What has arrived in the text box so far.
    std::string text() const;
    bool wait_for_text(const std::string& expected, double timeout_s = 3) const;
    // The program's own output, for failure messages.
    std::string log() const;

private:
    std::filesystem::path output_;
    std::string title_;
    std::unique_ptr<ChildProcess> process_;
};

// A terminal emulator from the system (xterm, urxvt) whose program writes
// down, byte for byte, what the terminal sends it: a Ctrl+V the terminal does
// not take as paste arrives as a literal ^V. Killed when destroyed.
class TerminalTarget {
public:
    // `program` is found on PATH; started() is false when it is not installed.
    TerminalTarget(const std::filesystem::path& dir, const std::string& program, const std::string& display);
    ~TerminalTarget();
    TerminalTarget(const TerminalTarget&) = delete;
    TerminalTarget& operator=(const TerminalTarget&) = delete;

    bool started() const { return process_ && process_->started(); }
    bool wait_ready(double timeout_s = 20) const;
    // Raises the window through the window manager and gives it the focus.
    bool focus_on_x11() const;
    std::string received() const;
    bool wait_for(const std::string& expected, double timeout_s = 5) const;
    std::string log() const { return process_ ? process_->output() : std::string(); }

private:
    std::filesystem::path received_;
    std::string title_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace loquanta::test
