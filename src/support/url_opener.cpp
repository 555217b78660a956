#include "support/url_opener.hpp"

#include "core/logging.hpp"
#include "util/process.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>
#endif

namespace loquanta::support {

#ifdef _WIN32

bool open_with_desktop(const std::string& url) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), n);
    const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return rc > 32;
}

#else

namespace {

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif
constexpr int kHandOverPolls = 100;         // 5 s in steps of 50 ms
constexpr long kPollNanoseconds = 50000000L;

}  // namespace

bool open_with_desktop(const std::string& url) {
    const auto log = core::get_logger("parlino.bugreport");
    const auto exe = util::find_executable(kOpener);
    if (!exe) {
        log.warning("Cannot open links: %s was not found.", kOpener);
        return false;
    }
    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls.
    const std::string path = exe->string();
    std::string name = kOpener;
    std::string link = url;
    std::vector<char*> argv = {name.data(), link.data(), nullptr};

    const pid_t watcher = ::fork();
    if (watcher < 0) return false;
    if (watcher == 0) {
        ::setsid();
        const pid_t opener = ::fork();
        if (opener < 0) ::_exit(126);
        if (opener == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < kHandOverPolls; ++i) {
            int status = 0;
            if (::waitpid(opener, &status, WNOHANG) == opener)
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
            const timespec pause{0, kPollNanoseconds};
            ::nanosleep(&pause, nullptr);
        }
        ::_exit(0);  // still running with the link: it is init's child from now on
    }
    int status = 0;
    while (::waitpid(watcher, &status, 0) < 0 && errno == EINTR) {
    }
    const bool accepted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!accepted)
        log.warning("%s did not accept the link (exit %d).", kOpener, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return accepted;
}

#endif

}  // namespace loquanta::support
