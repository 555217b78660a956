#include "captured_log.hpp"

#include "platform/windows/backend_log.hpp"

#include <cstdio>
#include <mutex>

namespace loquanta::platform::windows {

namespace {

std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
}

std::vector<std::string>& line_threads() {  // the thread name of each line
    static std::vector<std::string> all;
    return all;
}

thread_local std::string backend_thread_name;

const char* level_name(BackendLogLevel level) {
    switch (level) {
        case BackendLogLevel::Debug: return "DEBUG";
        case BackendLogLevel::Info: return "INFO";
        case BackendLogLevel::Warning: return "WARNING";
        case BackendLogLevel::Error: return "ERROR";
    }
    return "ERROR";
}

}  // namespace

void backend_log(BackendLogLevel level, const std::string& message) {
    std::lock_guard lock(log_mutex());
    lines().push_back(std::string(level_name(level)) + " " + message);
    line_threads().push_back(backend_thread_name);
    std::fprintf(stderr, "%s %s\n", level_name(level), message.c_str());
}

void backend_log_exception(std::string_view where, const std::exception_ptr& error) {
    std::string what = "unknown error";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    backend_log(BackendLogLevel::Error, std::string(where) + "\n" + what);
}

void name_backend_thread(std::string_view name) { backend_thread_name = std::string(name); }

std::string current_backend_thread_name() { return backend_thread_name; }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::vector<std::string> captured_log() {
    std::lock_guard lock(log_mutex());
    return lines();
}

void clear_captured_log() {
    std::lock_guard lock(log_mutex());
    lines().clear();
    line_threads().clear();
}

std::string thread_that_logged(const std::string& fragment) {
    std::lock_guard lock(log_mutex());
    for (std::size_t i = 0; i < lines().size(); ++i) {
        if (lines()[i].find(fragment) != std::string::npos) return line_threads()[i];
    }
    return "<not logged>";
}

bool log_contains(const std::string& fragment) {
    std::lock_guard lock(log_mutex());
    for (const auto& line : lines()) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

}  // namespace loquanta::platform::windows
