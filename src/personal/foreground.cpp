#include "personal/foreground.hpp"

#include "core/logging.hpp"
#include "util/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace loquanta::personal {

#ifdef _WIN32

namespace {

std::string narrow(const wchar_t* text, int length) {
    if (length <= 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

// The final component of a Windows path (either separator).
std::string base_name(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return narrow(name.c_str(), static_cast<int>(name.size()));
}

DWORD foreground_pid() {
    HWND window = GetForegroundWindow();
    if (window == nullptr) return 0;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid;
}

// The image path of `pid`, read into a buffer of `capacity` UTF-16 units; empty on failure.
std::wstring image_path(DWORD pid, DWORD capacity, bool allow_full_query_right) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr && allow_full_query_right) process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    std::wstring buffer(capacity, L'\0');
    DWORD size = capacity;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
    CloseHandle(process);
    if (!ok) return {};
    buffer.resize(size);
    return buffer;
}

}  // namespace

std::optional<std::string> get_foreground_exe() {
    try {
        const DWORD pid = foreground_pid();
        if (pid == 0) return std::nullopt;
        const std::wstring path = image_path(pid, 1024, true);
        if (path.empty()) return std::nullopt;
        std::string name = util::to_lower(base_name(path));
        if (name.empty()) return std::nullopt;
        return name;
    } catch (...) {
        core::get_logger("parlino.modes").debug("get_foreground_exe failed");
        return std::nullopt;
    }
}

std::optional<std::string> detect_source_app() {
    try {
        const DWORD pid = foreground_pid();
        if (pid == 0) return std::nullopt;
        const std::wstring path = image_path(pid, 260, false);
        if (path.empty()) return std::nullopt;
        std::string name = base_name(path);
        if (name.empty()) return std::nullopt;
        return name;
    } catch (...) {
        return std::nullopt;
    }
}

#else

std::optional<std::string> get_foreground_exe() { return std::nullopt; }

std::optional<std::string> detect_source_app() { return std::nullopt; }

#endif

}  // namespace loquanta::personal
