#include "platform/linux_x11/clipboard_owner.hpp"

#include "platform/linux_x11/xlib_loader.hpp"

#include <chrono>
#include <thread>

namespace loquanta::platform::linux_x11 {

struct ClipboardOwnerWatch::State {
    DisplayConnection display;
    Atom clipboard = None;
    Window before = None;
};

ClipboardOwnerWatch::ClipboardOwnerWatch(const char* selection) : state_(std::make_unique<State>()) {
    if (!state_->display.get()) return;
    state_->clipboard = xlib().intern_atom(state_->display.get(), selection, False);
    state_->before = xlib().get_selection_owner(state_->display.get(), state_->clipboard);
}

ClipboardOwnerWatch::~ClipboardOwnerWatch() = default;

bool ClipboardOwnerWatch::usable() const { return state_->display.get() != nullptr && state_->clipboard != None; }

bool ClipboardOwnerWatch::wait_for_new_owner(double timeout_s) const {
    if (!usable()) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (true) {
        const Window now = xlib().get_selection_owner(state_->display.get(), state_->clipboard);
        if (now != None && now != state_->before) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace loquanta::platform::linux_x11
