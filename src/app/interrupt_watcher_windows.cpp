#include "app/interrupt_watcher.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace loquanta::app {

namespace {

InterruptWatcher* g_watcher = nullptr;
std::atomic<bool> g_running{false};

}  // namespace

// Ctrl+C, Ctrl+Break and a closing console arrive on a thread the system
// starts for the handler, so no watcher thread of our own is needed.
InterruptWatcher::InterruptWatcher(core::Logger log) : log_(std::move(log)) {
    g_watcher = this;
    ::SetConsoleCtrlHandler(
        [](DWORD event) -> BOOL {
            if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
            if (g_watcher != nullptr) g_watcher->watch_event(event == CTRL_C_EVENT);
            return TRUE;
        },
        TRUE);
}

InterruptWatcher::~InterruptWatcher() {
    g_watcher = nullptr;
}

void InterruptWatcher::watch_event(bool ctrl_c) {
    std::unique_lock lock(mutex_);
    if (running_) {
        arrived_ = true;
        arrived_cv_.notify_all();
        return;
    }
    lock.unlock();
    // Nothing runs yet that needs stopping (see interrupt_watcher_posix.cpp).
    log_.info("%s during start-up; exiting.", ctrl_c ? "Interrupted" : "Termination requested");
    std::fflush(stdout);
    std::_Exit(0);
}

void InterruptWatcher::watch() {}

}  // namespace loquanta::app
