#pragma once
// The system calls behind the log (logging_posix.cpp, logging_windows.cpp).

#include <ctime>
#include <string>

namespace loquanta::core {

bool is_main_thread();
// The name debuggers and system tools show for the calling thread.
void set_os_thread_name(const std::string& name);
std::tm local_time(std::time_t t);

}  // namespace loquanta::core
