#include "core/logging.hpp"

#include "core/constants.hpp"
#include "core/logging_platform.hpp"
#include "util/files.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace loquanta::core {

namespace {

struct LogState {
    std::mutex mutex;
    std::vector<std::shared_ptr<LogSink>> sinks;
    bool configured = false;
    std::atomic<int> level{static_cast<int>(LogLevel::Info)};
};

LogState& state() {
    static LogState* s = new LogState();  // never destroyed: threads may log during exit
    return *s;
}

std::atomic<int> g_thread_counter{0};

std::string& thread_name_slot() {
    thread_local std::string name;
    return name;
}

class StdoutSink : public LogSink {
public:
    void write(std::string_view line) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
};

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm tm = local_time(t);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(ms));
    return buf;
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

void set_thread_name(std::string_view name) {
    thread_name_slot() = std::string(name);
    set_os_thread_name(std::string(name));
}

std::string current_thread_name() {
    std::string& name = thread_name_slot();
    if (name.empty()) {
        name = is_main_thread() ? "MainThread" : "Thread-" + std::to_string(++g_thread_counter);
    }
    return name;
}

bool Logger::enabled(LogLevel level) const {
    return static_cast<int>(level) >= state().level.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (!enabled(level)) return;
    std::string line = timestamp();
    line += ' ';
    line += level_name(level);
    line += " [";
    line += current_thread_name();
    line += "] ";
    line += name_;
    line += ": ";
    // Values from config.json or a transcript may hold NUL or a direction
    // override that would corrupt or disguise the log: escape them as the
    // quoted form does. Line breaks stay (multi-line records such as traces).
    line += util::escape_unprintable(message);
    line += '\n';
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& sink : s.sinks) {
        try {
            sink->write(line);
        } catch (...) {
            // A failing sink must never take the caller down.
        }
    }
}

std::string Logger::describe_exception(const std::exception_ptr& error) {
    if (!error) return "(no exception)";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string type = status == 0 && demangled ? demangled : typeid(e).name();
        std::free(demangled);
        return type + ": " + e.what();
    } catch (...) {
        return "unknown exception";
    }
}

Logger get_logger(std::string_view name) { return Logger(std::string(name)); }

void add_log_sink(std::shared_ptr<LogSink> sink) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.push_back(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<LogSink>& sink) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    std::erase(s.sinks, sink);
}

void reset_logging_for_testing() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.clear();
    s.configured = false;
    s.level = static_cast<int>(LogLevel::Info);
}

void set_log_level(LogLevel level) { state().level = static_cast<int>(level); }

Logger setup_logging() {
    util::make_dirs(DATA_DIR());
    LogState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.configured) return get_logger("parlino");
        s.configured = true;
    }
    std::shared_ptr<LogSink> file;
    try {
        file = std::make_shared<RotatingFileSink>(LOG_PATH(), 1'000'000, 3);
    } catch (const std::exception& e) {
        std::cout << util::pyformat("Could not open log file %s: %s", LOG_PATH().string(), e.what()) << std::endl;
    }
    if (file) add_log_sink(file);
    add_log_sink(std::make_shared<StdoutSink>());
    return get_logger("parlino");
}

// The backups move up one place (the oldest goes) and a new file begins.
void RotatingFileSink::rotate() {
    std::error_code ec;
    auto backup = [&](int i) {
        std::filesystem::path p = path_;
        p += "." + std::to_string(i);
        return p;
    };
    std::filesystem::remove(backup(backups_), ec);
    for (int i = backups_ - 1; i >= 1; --i) {
        if (std::filesystem::exists(backup(i), ec)) std::filesystem::rename(backup(i), backup(i + 1), ec);
    }
    std::filesystem::rename(path_, backup(1), ec);
    reopen();
}

}  // namespace loquanta::core
