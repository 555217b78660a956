#include "app/single_instance.hpp"

#include "core/config.hpp"
#include "core/constants.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace loquanta::app {

bool acquire_single_instance() {
    // A per-user advisory lock in the data directory; the system drops it when
    // the process ends, however it ends.
    static int fd = -1;
    if (fd >= 0) return true;
    core::ensure_data_dir();
    const auto path = core::DATA_DIR() / "background-runtime.lock";
    const int candidate = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (candidate < 0) return true;
    if (::flock(candidate, LOCK_EX | LOCK_NB) != 0) {
        const bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(candidate);
        return !held_elsewhere;
    }
    fd = candidate;
    return true;
}

}  // namespace loquanta::app
