#pragma once
// The application log: one line per record,
//   2026-12-15 04:16:03,123 INFO [worker] parlino.engine: message
// written to "parlino.log" in the data directory (rotated at 1,000,000 bytes,
// three backups, safe when the window and the background runtime share it)
// and copied to standard output. Messages are "%s"/"%d"/"%r" templates.

#include "util/pyformat.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace loquanta::core {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

std::string_view level_name(LogLevel level);

// A destination for formatted lines (each ends with a newline).
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

// A named logger: "parlino" or "parlino.<module>". Cheap to copy.
class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    bool enabled(LogLevel level) const;
    void log(LogLevel level, std::string_view message) const;

    template <typename... A>
    void debug(std::string_view fmt, A&&... args) const { emit(LogLevel::Debug, fmt, std::forward<A>(args)...); }
    template <typename... A>
    void info(std::string_view fmt, A&&... args) const { emit(LogLevel::Info, fmt, std::forward<A>(args)...); }
    template <typename... A>
    void warning(std::string_view fmt, A&&... args) const { emit(LogLevel::Warning, fmt, std::forward<A>(args)...); }
    template <typename... A>
    void error(std::string_view fmt, A&&... args) const { emit(LogLevel::Error, fmt, std::forward<A>(args)...); }

    // Logs at error level with the current exception's description on the following line.
    template <typename... A>
    void exception(std::string_view fmt, A&&... args) const {
        if (!enabled(LogLevel::Error)) return;
        log(LogLevel::Error, util::pyformat(fmt, std::forward<A>(args)...) + "\n" +
                                 describe_exception(std::current_exception()));
    }

    static std::string describe_exception(const std::exception_ptr& error);

private:
    template <typename... A>
    void emit(LogLevel level, std::string_view fmt, A&&... args) const {
        if (!enabled(level)) return;
        if constexpr (sizeof...(A) == 0) log(level, fmt);
        else log(level, util::pyformat(fmt, std::forward<A>(args)...));
    }

    std::string name_;
};

Logger get_logger(std::string_view name);

// Installs the file and console sinks once per process and returns the
// "parlino" logger; a second call adds nothing.
Logger setup_logging();

// Extra sinks (tests capture lines this way). Sinks are called under the
// logging lock, so they must not log themselves.
void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sink(const std::shared_ptr<LogSink>& sink);
// Removes every sink and forgets the set-up (tests only).
void reset_logging_for_testing();

void set_log_level(LogLevel level);

// Names the calling thread for log lines and for the operating system
// (which keeps the first 15 bytes).
void set_thread_name(std::string_view name);
std::string current_thread_name();

// The rotating file sink behind setup_logging, usable on its own.
class RotatingFileSink : public LogSink {
public:
    // Throws std::runtime_error when the file cannot be opened.
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups);
    ~RotatingFileSink() override;
    void write(std::string_view line) override;

private:
    void reopen();
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backups_;
    int fd_ = -1;
    int lock_fd_ = -1;
};

}  // namespace loquanta::core
