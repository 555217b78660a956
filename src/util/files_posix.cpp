/*
 * Carries out whole-file reads, atomic replacement, appends, private folders and locking on POSIX
 * descriptors. Failures come back as strerror text, an empty result or a plain false. Reads and
 * writes loop until all bytes have moved, and a call interrupted by a signal is repeated. Most
 * error paths copy errno before cleaning up, since the cleanup calls may change it.
 */
#include "util/files.hpp"
#include "util/posix_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace loquanta::util {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// write may accept only part of the data, so the loop drops what went out and carries on with the
// rest. On false, errno still tells the caller why.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

ReadResult read_file(const fs::path& path, std::uintmax_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno_text(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return {std::nullopt, errno_text(err)};
    }
    // Checked before reserve, so that an oversized file costs no memory.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return {std::nullopt, "file too large (" + std::to_string(st.st_size) + " bytes)"};
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return {std::nullopt, errno_text(err)};
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // The size from fstat is only a first look. A file that grows while it is read, or one
        // that reports 0 bytes although it has content, as under /proc, is stopped here.
        if (data.size() > max_bytes) {
            ::close(fd);
            return {std::nullopt, "file too large"};
        }
    }
    ::close(fd);
    return {std::move(data), {}};
}

std::string write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    // Keep the permissions of the file being replaced.
    struct stat st {};
    // The mask drops the file-type bits: 0100600 becomes 0600.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // A temporary file left by a crash goes first: reusing it would keep its
    // permissions, and a link there would be followed.
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno_text(errno);
    // The data has to be on disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (!write_all(fd, data) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    // close can still report a delayed write error; the old file is then left as it was.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    return {};
}

std::string append_file(const fs::path& path, std::string_view data, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return errno_text(errno);
    const bool ok = write_all(fd, data);
    // Read before close can change it, and used only when the write failed.
    const int err = errno;
    ::close(fd);
    return ok ? std::string() : errno_text(err);
}

std::FILE* open_stdio_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

// fflush comes first because fsync covers only what has already left the stdio buffer.
bool sync_stdio_file(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

fs::path make_private_dir(const fs::path& parent, std::string_view prefix, std::string* error) {
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so templ holds the final name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        if (error) *error = errno_text(errno);
        return {};
    }
    return templ;
}

bool is_own_real_dir(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails the S_ISDIR test.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool make_dirs(const fs::path& path, unsigned mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    // Parents come first. Their result can be ignored, since the mkdir below fails without them;
    // the comparison ends the recursion at the root, which is its own parent.
    if (path.has_parent_path() && path.parent_path() != path) make_dirs(path.parent_path(), mode);
    if (::mkdir(path.c_str(), mode) == 0) return true;
    // Another process may have created the folder since the first check. That counts as success,
    // but a plain file of the same name does not.
    return errno == EEXIST && fs::is_directory(path, ec);
}

FileLock::FileLock(const fs::path& lock_path) {
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Blocks until the present holder lets go. A signal only restarts the wait; any other error
    // leaves fd_ at -1, which callers see through locked().
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace loquanta::util
