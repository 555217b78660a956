/*
 * Carries out the file helpers with Win32 handles and, where the header asks for a FILE pointer or
 * an int, with the C runtime. Handles close themselves at the end of their scope, so the early
 * returns need no cleanup of their own. Where a temporary file has to be removed, the error text
 * is fetched first, because later calls may replace the thread's last error.
 */
#include "util/files.hpp"
#include "util/win32_text.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

namespace loquanta::util {

namespace {

// Closes a file handle when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() { if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h); }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
};

bool write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB is written as 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

}  // namespace

ReadResult read_file(const fs::path& path, std::uintmax_t max_bytes) {
    Handle f;
    // Sharing all three rights lets other programs write, rename or delete the file while it is
    // being read.
    f.h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!f.valid()) return {std::nullopt, last_error_text()};
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(f.h, &size)) return {std::nullopt, last_error_text()};
    if (static_cast<std::uintmax_t>(size.QuadPart) > max_bytes)
        return {std::nullopt, "file too large (" + std::to_string(size.QuadPart) + " bytes)"};
    std::string data;
    data.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return {std::nullopt, last_error_text()};
        if (n == 0) break;
        data.append(buf, n);
        // The size asked for above may be outdated by now, so the limit is checked again as the
        // data arrives.
        if (data.size() > max_bytes) return {std::nullopt, "file too large"};
    }
    return {std::move(data), {}};
}

// The file's permissions come from its folder (the user's profile is private
// to the user), so `mode` has no meaning here.
std::string write_file_atomic(const fs::path& path, std::string_view data, unsigned /*mode*/) {
    fs::path tmp = path;
    tmp += ".tmp";
    ::DeleteFileW(tmp.c_str());  // a leftover from a crash
    {
        // This inner scope closes the handle before the move. The file is opened without sharing,
        // so MoveFileExW would fail while it is still open.
        Handle f;
        f.h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!f.valid()) return last_error_text();
        if (!write_all(f.h, data) || !::FlushFileBuffers(f.h)) {
            const std::string error = last_error_text();
            ::CloseHandle(f.h);
            // Already closed by hand so that the file can be deleted; resetting the value keeps
            // the destructor from closing it a second time.
            f.h = INVALID_HANDLE_VALUE;
            ::DeleteFileW(tmp.c_str());
            return error;
        }
    }
    // The write-through flag makes the call return only once the move has reached the disk.
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string error = last_error_text();
        ::DeleteFileW(tmp.c_str());
        return error;
    }
    return {};
}

std::string append_file(const fs::path& path, std::string_view data, unsigned /*mode*/) {
    Handle f;
    // With FILE_APPEND_DATA and no general write access, each write lands at the current end of
    // the file, even when another process appends too.
    f.h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!f.valid()) return last_error_text();
    // The error text is built before the destructor of f runs, so CloseHandle cannot disturb it.
    return write_all(f.h, data) ? std::string() : last_error_text();
}

std::FILE* open_stdio_file(const fs::path& path, const char* mode) {
    return ::_wfopen(path.c_str(), widen(mode).c_str());
}

bool sync_stdio_file(std::FILE* file) { return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0; }

fs::path make_private_dir(const fs::path& parent, std::string_view prefix, std::string* error) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) break;
        std::string name(prefix);
        // sizeof counts the closing NUL, so the divisor is 62. A random byte of 200 gives 200 % 62
        // = 14, the letter O.
        for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
        const fs::path candidate = parent / name;
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
        // Only a name that is already taken is worth another draw. Other errors, such as a missing
        // parent, would just repeat.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (error) *error = last_error_text();
    return {};
}

// The folders in question live in the user's own profile, which others
// cannot write to; what remains to check is that it is no link (a reparse point).
bool is_own_real_dir(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all its bits set, so it is ruled out before single bits are
    // tested.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool make_dirs(const fs::path& path, unsigned /*mode*/) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // Judged by the outcome, because create_directories also returns false when the folder was
    // there already.
    return fs::is_directory(path, ec);
}

// A CRT descriptor keeps the header's int; the lock is LockFileEx on its handle.
FileLock::FileLock(const fs::path& lock_path) {
    // _SH_DENYNO lets other processes open the same file, so they wait for the lock below instead
    // of failing here.
    if (::_wsopen_s(&fd_, lock_path.c_str(), _O_RDWR | _O_CREAT | _O_NOINHERIT | _O_BINARY, _SH_DENYNO,
                    _S_IREAD | _S_IWRITE) != 0) {
        fd_ = -1;
        return;
    }
    OVERLAPPED whole{};
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    // The zeroed OVERLAPPED starts the range at offset 0, and the two MAXDWORD halves of the
    // length stretch it over any possible content. Without the fail-immediately flag the call
    // waits for the present holder.
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        ::_close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        // Unlocking has to name the same range that was locked. _close then also closes the handle
        // underneath.
        OVERLAPPED whole{};
        ::UnlockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), 0, MAXDWORD, MAXDWORD, &whole);
        ::_close(fd_);
    }
}

}  // namespace loquanta::util
