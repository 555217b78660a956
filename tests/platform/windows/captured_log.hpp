#pragma once
// The Win32 layer's log lines, kept in memory for the tests to read.

#include <string>
#include <vector>

namespace loquanta::platform::windows {

std::vector<std::string> captured_log();  // "LEVEL message", oldest first
void clear_captured_log();
bool log_contains(const std::string& fragment);
// The thread name of the first line holding the fragment.
std::string thread_that_logged(const std::string& fragment);
// The name the Win32 layer gave the calling thread ("" when none).
std::string current_backend_thread_name();

}  // namespace loquanta::platform::windows
