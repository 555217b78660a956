/*
 * Supplies the POSIX side of the log: thread identity, local time and the rotating file sink's
 * descriptors. Writers in several processes take turns through a separate lock file, and each
 * write checks that its descriptor still belongs to the file at the path.
 */
#include "core/logging.hpp"
#include "core/logging_platform.hpp"
#include "util/posix_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace loquanta::core {

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return ::getpid() == static_cast<pid_t>(::gettid()); }

void set_os_thread_name(const std::string& name) {
    // Linux allows 16 bytes with the terminator and rejects a longer name outright, so it is cut
    // first.
    const std::string os_name = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    std::filesystem::path lock_path = path_;
    // A file of its own, because the log is renamed on rotation and a lock on it would move along.
    lock_path += ".lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    reopen();
    if (fd_ < 0) {
        const int err = errno;
        // A throwing constructor does not run the destructor, so the descriptor is closed here.
        if (lock_fd_ >= 0) ::close(lock_fd_);
        throw std::runtime_error(std::strerror(err));
    }
}

RotatingFileSink::~RotatingFileSink() {
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void RotatingFileSink::reopen() {
    if (fd_ >= 0) ::close(fd_);
    // Append mode places each write at the current end, even after another process has added
    // lines.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void RotatingFileSink::write(std::string_view line) {
    // Another process (window or background runtime) may write and rotate the
    // same file: hold the shared lock, follow a rotation it made, then append.
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    struct stat on_disk {};
    struct stat ours {};
    // A differing inode or device means that the path now names a new file; a missing file is
    // created again.
    if (fd_ < 0 || ::stat(path_.c_str(), &on_disk) != 0 || ::fstat(fd_, &ours) != 0 ||
        on_disk.st_ino != ours.st_ino || on_disk.st_dev != ours.st_dev) {
        reopen();
    }
    // At a limit of 1,000,000, a file of 999,950 bytes rotates before a 60-byte line but takes a
    // 50-byte one. An empty file does not rotate, so an oversized line still gets written. Targets
    // that are not regular files are left alone.
    if (fd_ >= 0 && max_bytes_ > 0 && ::fstat(fd_, &ours) == 0 && S_ISREG(ours.st_mode) &&
        static_cast<std::uintmax_t>(ours.st_size) + line.size() > max_bytes_ && ours.st_size > 0) {
        rotate();
    }
    if (fd_ >= 0) util::write_all(fd_, line);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
}

}  // namespace loquanta::core
