#pragma once
// The Win32 layer's log lines, kept in memory for the tests to read.

#include <string>
#include <vector>

namespace loquanta::platform::windows {

std::vector<std::string> captured_log();  // "LEVEL message", oldest first
void clear_captured_log();
bool log_contains(const std::string& fragment);

}  // namespace loquanta::platform::windows
