#include "platform/windows/backend_log.hpp"

#include "core/logging.hpp"
#include "util/pyformat.hpp"

namespace loquanta::platform::windows {

namespace {

core::Logger windows_log() { return core::get_logger("parlino.platform.windows"); }

core::LogLevel to_core(BackendLogLevel level) {
    switch (level) {
        case BackendLogLevel::Debug: return core::LogLevel::Debug;
        case BackendLogLevel::Info: return core::LogLevel::Info;
        case BackendLogLevel::Warning: return core::LogLevel::Warning;
        case BackendLogLevel::Error: return core::LogLevel::Error;
    }
    return core::LogLevel::Error;
}

}  // namespace

void backend_log(BackendLogLevel level, const std::string& message) {
    const auto logger = windows_log();
    if (logger.enabled(to_core(level))) logger.log(to_core(level), message);
}

void backend_log_exception(std::string_view where, const std::exception_ptr& error) {
    windows_log().log(core::LogLevel::Error, std::string(where) + "\n" + core::Logger::describe_exception(error));
}

void name_backend_thread(std::string_view name) { core::set_thread_name(name); }

std::string quoted(std::string_view text) { return util::py_repr(text); }

}  // namespace loquanta::platform::windows
