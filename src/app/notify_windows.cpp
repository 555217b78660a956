#include "app/notify.hpp"

#include "core/logging.hpp"
#include "util/win32_text.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace loquanta::app {

namespace {

// System-modal, information icon, one OK button.
constexpr UINT kNoticeStyle = MB_SYSTEMMODAL | MB_ICONINFORMATION | MB_OK;  // 4160
static_assert(kNoticeStyle == 4160);

// Boxes still up. Their threads are detached (a box left up when the
// process ends goes with it) and counted, so exit paths can wait for them.
std::mutex g_mutex;
std::condition_variable g_closed;
int g_open = 0;

}  // namespace

// Each box on a thread of its own, so the caller does not wait for the user.
void _notify(const std::string& title, const std::string& message) {
    try {
        {
            std::lock_guard lock(g_mutex);
            ++g_open;
        }
        std::thread([title, message] {
            core::set_thread_name("notice");
            ::MessageBoxW(nullptr, util::widen(message).c_str(), util::widen(title).c_str(), kNoticeStyle);
            std::lock_guard lock(g_mutex);
            --g_open;
            g_closed.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(g_mutex);
        --g_open;
    }
}

void wait_for_notices() {
    std::unique_lock lock(g_mutex);
    g_closed.wait(lock, [] { return g_open == 0; });
}

}  // namespace loquanta::app
