/*
 * Implements the instance locks with flock on files in the data directory. Holding keeps the
 * descriptor open for the life of the process, while asking takes a brief shared lock on a
 * descriptor of its own.
 */
#include "core/instance_lock.hpp"

#include "core/config.hpp"
#include "core/constants.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace loquanta::core {

namespace {

int open_lock(std::string_view name) {
    try {
        ensure_data_dir();
        const auto path = DATA_DIR() / std::string(name);
        // Close-on-exec keeps a started program from inheriting the descriptor and holding the
        // lock on after this process ends.
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } catch (...) {
        return -1;
    }
}

}  // namespace

bool hold_instance_lock(std::string_view name) {
    static std::mutex mutex;
    static std::map<std::string, int, std::less<>> held;  // kept open until the process ends
    std::lock_guard lock(mutex);
    // A second open would count as a separate owner, and flock would refuse this process its own
    // lock.
    if (held.count(name)) return true;
    const int fd = open_lock(name);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may change errno. Errors other than a busy lock let the
        // start go on.
        const bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return !held_elsewhere;
    }
    held.emplace(std::string(name), fd);
    return true;
}

bool instance_lock_held_elsewhere(std::string_view name) {
    const int fd = open_lock(name);
    if (fd < 0) return false;
    // A shared lock fails only against an exclusive holder, so two processes asking at once do not
    // mistake each other for one.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // drops the shared lock taken just to ask
    return held;
}

}  // namespace loquanta::core
