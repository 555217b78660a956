#include "core/logging.hpp"
#include "core/logging_platform.hpp"
#include "util/win32_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdexcept>

namespace loquanta::core {

namespace {

// A CRT descriptor over a handle that others may read, write, rename and
// delete while we hold it: the window and the background runtime share the
// log, and rotation renames it under the other's open handle.
int open_shared(const std::filesystem::path& path, DWORD access) {
    const HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), access == FILE_APPEND_DATA ? _O_APPEND : 0);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId&) const = default;
};

bool file_id(HANDLE h, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return false;
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

bool path_id(const std::filesystem::path& path, FileId& id) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = file_id(h, id);
    ::CloseHandle(h);
    return ok;
}

const DWORD kMainThreadId = ::GetCurrentThreadId();  // static initialisation runs on the main thread

}  // namespace

bool is_main_thread() { return ::GetCurrentThreadId() == kMainThreadId; }

// SetThreadDescription (Windows 10 1607 and later), looked up so that older
// systems simply keep unnamed threads.
void set_os_thread_name(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) set_description(::GetCurrentThread(), util::widen(name).c_str());
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return tm;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    std::filesystem::path lock_path = path_;
    lock_path += ".lock";
    lock_fd_ = open_shared(lock_path, GENERIC_READ | GENERIC_WRITE);
    reopen();
    if (fd_ < 0) {
        const std::string error = util::last_error_text();
        if (lock_fd_ >= 0) ::_close(lock_fd_);
        throw std::runtime_error(error);
    }
}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0) ::_close(fd_);
    if (lock_fd_ >= 0) ::_close(lock_fd_);
}

void RotatingFileSink::reopen() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = open_shared(path_, FILE_APPEND_DATA);
}

void RotatingFileSink::write(std::string_view line) {
    // Another process (window or background runtime) may write and rotate the
    // same file: hold the shared lock, follow a rotation it made, then append.
    OVERLAPPED whole{};
    const bool locked = lock_fd_ >= 0 && ::LockFileEx(os_handle(lock_fd_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                                                      MAXDWORD, &whole);
    FileId on_disk, ours;
    if (fd_ < 0 || !path_id(path_, on_disk) || !file_id(os_handle(fd_), ours) || !(on_disk == ours)) reopen();
    LARGE_INTEGER size{};
    if (fd_ >= 0 && max_bytes_ > 0 && ::GetFileSizeEx(os_handle(fd_), &size) && size.QuadPart > 0 &&
        static_cast<std::uintmax_t>(size.QuadPart) + line.size() > max_bytes_) {
        rotate();
    }
    if (fd_ >= 0) {
        DWORD written = 0;
        ::WriteFile(os_handle(fd_), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    if (locked) ::UnlockFileEx(os_handle(lock_fd_), 0, MAXDWORD, MAXDWORD, &whole);
}

}  // namespace loquanta::core
