#pragma once
// Where the Windows backend's Win32 layer writes its log lines. The
// application routes them to the "parlino.platform.windows" logger
// (backend_log_core.cpp); the cross-built Win32 tests keep them in memory,
// since the full logging stack is not built for Windows there.

#include <exception>
#include <string>
#include <string_view>

namespace loquanta::platform::windows {

enum class BackendLogLevel { Debug, Info, Warning, Error };

void backend_log(BackendLogLevel level, const std::string& message);

// "<where>\n<description of the exception>" at error level.
void backend_log_exception(std::string_view where, const std::exception_ptr& error);

// Names the calling thread in the log lines it writes ("mousehook",
// "kbd-taphold", ...).
void name_backend_thread(std::string_view name);

// The quoted form of a text in log lines (single quotes, like the rest of the log).
std::string quoted(std::string_view text);

}  // namespace loquanta::platform::windows
