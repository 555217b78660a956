#include "app/interrupt_watcher.hpp"

#include <windows.h>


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
            if (g_watcher != nullptr) g_watcher->interrupted(event == CTRL_C_EVENT ? "Interrupted" : "Termination requested");
            return TRUE;
        },
        TRUE);
}

InterruptWatcher::~InterruptWatcher() {
    g_watcher = nullptr;
}

void InterruptWatcher::watch() {}

}  // namespace loquanta::app
