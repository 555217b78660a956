#pragma once
// Windows only: UTF-8 <-> UTF-16 for the wide Win32 calls, and the text of a
// Win32 error code.

#include <string>
#include <string_view>

namespace loquanta::util {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// "Access is denied. (5)": the system's message for the code, in UTF-8.
std::string win32_error_text(unsigned long code);
// The same for GetLastError().
std::string last_error_text();

}  // namespace loquanta::util
