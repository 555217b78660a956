/*
 * Converts text between UTF-8 and UTF-16, calling the system once for the length and again to fill
 * a string of that size. Error messages arrive as UTF-16 and take the same route to UTF-8.
 */
#include "util/win32_text.hpp"

#include <windows.h>

namespace loquanta::util {

std::wstring widen(std::string_view utf8) {
    // A zero length is an error to the conversion call, so empty text returns early.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

std::string win32_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : "error";
    // FORMAT_MESSAGE_ALLOCATE_BUFFER leaves the buffer to the caller, freed with LocalFree.
    if (buffer != nullptr) ::LocalFree(buffer);
    // For code 5, "Access is denied.\r\n" is cut to "Access is denied", giving "Access is denied
    // (5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text + " (" + std::to_string(code) + ")";
}

std::string last_error_text() { return win32_error_text(::GetLastError()); }

}  // namespace loquanta::util
