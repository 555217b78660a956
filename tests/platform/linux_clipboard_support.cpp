#include "linux_clipboard_support.hpp"

#include "support/scratch_dir.hpp"
#include "util/process.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>


namespace loquanta::test {

namespace fs = std::filesystem;

// The old value is copied before the change, because setenv may invalidate the pointer getenv
// returned. Passing nullopt removes the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A variable that was set but empty comes back as empty, and one that was absent is removed again.
// Nested scopes for the same name must end in reverse order, or the wrong value stays.
ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ToolDir::ToolDir(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

// The mode comes to 0755, which replaces whatever the file was created with; without the execute
// bits the script could not be run by name. Its exit status is that of the last command in the
// body.
void ToolDir::script(const std::string& name, const std::string& body) const {
    const fs::path path = dir_ / name;
    write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// A tool that is not installed is skipped silently. A name already present in the folder makes
// create_symlink throw.
void ToolDir::link(const std::string& name) const {
    const auto real = util::find_executable(name);
    if (real) fs::create_symlink(*real, dir_ / name);
}

// Log lines can arrive from any thread while a test reads them, so both sides take the mutex. It
// is mutable so that const readers can lock it.
class LogCapture::Sink : public core::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { core::add_log_sink(sink_); }
LogCapture::~LogCapture() { core::remove_log_sink(sink_); }

// The piece has to lie within one line; text spread over two is not found.
bool LogCapture::contains(const std::string& piece) const {
    std::lock_guard lock(sink_->mutex);
    for (const auto& line : sink_->lines)
        if (line.find(piece) != std::string::npos) return true;
    return false;
}

// The copy is made while the lock is still held, so later log lines do not touch it.
std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
}

// Seconds become whole milliseconds, so 0.5 gives 500. An empty string means the tool succeeded
// without output, while nullopt means it did not succeed.
std::optional<std::string> tool_output(const std::vector<std::string>& argv, double timeout_s) {
    util::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    options.capture_stderr = false;
    const auto result = util::run_process(argv, options);
    if (!result.ok()) return std::nullopt;
    return result.out;
}

bool run_writer(const std::vector<std::string>& argv, const std::string& input, double timeout_s) {
    util::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    options.stdin_data = input;
    options.capture_stdout = false;
    options.capture_stderr = false;
    return util::run_process(argv, options).ok();
}

// A file that cannot be opened gives no lines. Empty lines are kept, and a last line without a
// newline counts too.
std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string tiny_png() {
    static const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
        0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00,
        0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
        0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed because the data contains zero bytes, at the first of which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::optional<std::string> x11_window_titled(const std::string& title) {
    // xdotool waits for the window to appear, for up to 10 s here. The title is used as a regular
    // expression, anchored so that "a" does not match "ab".
    const auto found = tool_output({"xdotool", "search", "--sync", "--name", "^" + title + "$"}, 10);
    if (!found || found->empty()) return std::nullopt;
    // Several matches come one per line and the first is taken. Without a newline, find gives npos
    // and the whole output is returned.
    return found->substr(0, found->find('\n'));
}

PasteTarget::PasteTarget(const fs::path& dir, const std::string& title,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::vector<std::string>& extra_args)
    : output_(dir / (title + ".txt")), title_(title) {
    std::vector<std::string> args{LOQUANTA_PASTE_TARGET, title, output_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<ChildProcess>(args, output_.string() + ".log", ChildOptions{.set_env = env});
}

PasteTarget::~PasteTarget() = default;

TerminalTarget::TerminalTarget(const fs::path& dir, const std::string& program, const std::string& display)
    : received_(dir / (program + ".received")), title_("loquanta-terminal-" + program) {
    // If the terminal is not installed, no process is started and wait_ready simply runs into its
    // timeout.
    const auto exe = util::find_executable(program);
    if (!exe) return;
    const fs::path reader = dir / (program + "-reader.py");
    // Raw mode passes control bytes on unchanged instead of letting the terminal act on them. The
    // ".ready" file is created only after that mode is set and the output is open, so nothing sent
    // after wait_ready is lost. The reader ends by itself after 300 s.
    write_text(reader,
               "import os, select, sys, time, tty\n"
               "tty.setraw(0)\n"
               "out = open(sys.argv[1], 'ab', buffering=0)\n"
               "open(sys.argv[1] + '.ready', 'w').close()\n"
               "end = time.time() + 300\n"
               "while time.time() < end:\n"
               "    if select.select([0], [], [], 0.2)[0]:\n"
               "        data = os.read(0, 4096)\n"
               "        if not data: break\n"
               "        out.write(data)\n");
    // xterm and urxvt both name the window with -title.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{exe->string(), "-title", title_, "-e", "python3", reader.string(), received_.string()},
        dir / (program + ".log"),
        ChildOptions{.set_env = {{"DISPLAY", display}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}});
}

TerminalTarget::~TerminalTarget() = default;

bool TerminalTarget::wait_ready(double timeout_s) const {
    return wait_until([&] { return fs::exists(received_.string() + ".ready"); }, timeout_s);
}

// Each step must succeed before the next runs; has_value() stands for success, whatever was
// printed.
bool TerminalTarget::focus_on_x11() const {
    const auto window = x11_window_titled(title_);
    return window && tool_output({"xdotool", "windowactivate", "--sync", *window}, 10).has_value() &&
           tool_output({"xdotool", "windowfocus", "--sync", *window}, 10).has_value();
}

std::string TerminalTarget::received() const { return read_text(received_); }

// Compares the whole content, so extra bytes, such as a paste delivered twice, make it fail.
// PasteTarget only looks for the text within its output.
bool TerminalTarget::wait_for(const std::string& expected, double timeout_s) const {
    return wait_until([&] { return received() == expected; }, timeout_s);
}

bool PasteTarget::wait_ready(double timeout_s) const {
    return wait_until([&] { return fs::exists(output_.string() + ".ready"); }, timeout_s);
}

bool PasteTarget::wait_focus(double timeout_s) const {
    return wait_until([&] { return fs::exists(output_.string() + ".focus"); }, timeout_s);
}

bool PasteTarget::wait_offered(double timeout_s) const {
    return wait_until([&] { return fs::exists(output_.string() + ".offered"); }, timeout_s);
}

// Beyond xdotool's success this waits for the program's own ".focus" file, so it returns true only
// once the target itself has reported focus.
bool PasteTarget::focus_on_x11() const {
    const auto window = x11_window_titled(title_);
    return window && tool_output({"xdotool", "windowfocus", "--sync", *window}, 10).has_value() && wait_focus();
}

std::string PasteTarget::text() const { return read_text(output_); }

bool PasteTarget::wait_for_text(const std::string& expected, double timeout_s) const {
    return wait_until([&] { return text().find(expected) != std::string::npos; }, timeout_s);
}

std::string PasteTarget::log() const { return process_->output(); }

}  // namespace loquanta::test
