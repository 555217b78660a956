#include "app/interrupt_watcher.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

namespace loquanta::app {

namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

InterruptWatcher::InterruptWatcher(core::Logger log) : log_(std::move(log)) {
    const sigset_t set = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void InterruptWatcher::watch() {
    core::set_thread_name("signals");
    const sigset_t set = interrupt_signals();
    // A short time-out lets the destructor end this thread.
    const timespec step{0, 200'000'000};
    while (!stop_) {
        const int signo = sigtimedwait(&set, nullptr, &step);
        if (signo != SIGINT && signo != SIGTERM) continue;
        interrupted(signo == SIGINT ? "Interrupted" : "Termination requested");
        return;
    }
}

}  // namespace loquanta::app
