#include "platform/windows/mouse_hooks.hpp"

#include "platform/windows/backend_log.hpp"

namespace loquanta::platform::windows {

namespace {

// The hook object of this thread: each hook runs on a thread of its own.
thread_local const MouseHookThread::Handler* current_handler = nullptr;
thread_local const std::string* current_error_line = nullptr;

DWORD button_flags(MouseButton button, bool down) {
    switch (button) {
        case MouseButton::Left: return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        case MouseButton::Right: return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        case MouseButton::Middle: return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    }
    return 0;
}

}  // namespace

MouseHookThread::MouseHookThread(Handler handler, std::string installed_line, std::string failure_line,
                                 std::string handler_error_line)
    : handler_(std::move(handler)),
      installed_line_(std::move(installed_line)),
      failure_line_(std::move(failure_line)),
      handler_error_line_(std::move(handler_error_line)) {}

MouseHookThread::~MouseHookThread() { stop(); }

void MouseHookThread::start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void MouseHookThread::stop() {
    stop_ = true;
    if (const DWORD id = thread_id_.load(); id != 0) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

LRESULT CALLBACK MouseHookThread::hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && current_handler != nullptr && lparam != 0) {
        try {
            const auto& record = *reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
            if ((*current_handler)(wparam, record) == HookVerdict::Suppress) return 1;
        } catch (...) {
            backend_log_exception(*current_error_line, std::current_exception());
        }
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

void MouseHookThread::run() {
    name_backend_thread(name_);
    current_handler = &handler_;
    current_error_line = &handler_error_line_;
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before stop() may post to it
    thread_id_ = ::GetCurrentThreadId();
    HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, &MouseHookThread::hook_proc, ::GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) {
        backend_log(BackendLogLevel::Error, failure_line_ + " (err=" + std::to_string(::GetLastError()) + ")");
        thread_id_ = 0;
        return;
    }
    installed_ = true;
    backend_log(BackendLogLevel::Info, installed_line_);
    while (!stop_) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ::UnhookWindowsHookEx(hook);
    installed_ = false;
    thread_id_ = 0;
}

SingleButtonHook::SingleButtonHook(std::string button, TriggerCallback callback)
    : button_(std::move(button)),
      callback_(std::move(callback)),
      thread_([this](WPARAM message, const MSLLHOOKSTRUCT& record) { return handle(message, record); },
              "Mouse hook installed (SingleButtonHook).", "Failed to install mouse hook",
              "mouse hook handler error:") {}

bool SingleButtonHook::is_supported(const std::string& button) {
    return button == "middle" || button == "x1" || button == "x2";
}

HookVerdict SingleButtonHook::handle(WPARAM message, const MSLLHOOKSTRUCT& record) {
    bool down = false;
    bool up = false;
    if (button_ == "middle") {
        down = message == WM_MBUTTONDOWN;
        up = message == WM_MBUTTONUP;
    } else if (message == WM_XBUTTONDOWN || message == WM_XBUTTONUP) {
        const WORD which = HIWORD(record.mouseData);
        const bool ours = (button_ == "x1" && which == XBUTTON1) || (button_ == "x2" && which == XBUTTON2);
        down = ours && message == WM_XBUTTONDOWN;
        up = ours && message == WM_XBUTTONUP;
    }
    if (down) {
        try {
            if (callback_) callback_();
        } catch (...) {
            backend_log_exception("Mouse-button callback error:", std::current_exception());
        }
        down_suppressed_ = true;
        return HookVerdict::Suppress;
    }
    if (up && down_suppressed_) {
        down_suppressed_ = false;
        return HookVerdict::Suppress;
    }
    return HookVerdict::Pass;  // also the release of a press made before the hook existed
}

ChordHook::ChordHook(const MachineFactory& make_machine, std::string installed_line)
    : machine_(make_machine(*this)),
      timers_([this](ChordTimer timer, std::uint64_t token) { machine_->timer_expired(timer, token); }),
      thread_([this](WPARAM message, const MSLLHOOKSTRUCT& record) { return machine_->handle(to_event(message, record)); },
              std::move(installed_line), "Failed to install mouse-chord hook", "Mouse-chord hook proc error:") {
    thread_.set_name("mousechord");
}

ChordHook::~ChordHook() { stop(); }

void ChordHook::stop() {
    machine_->stop();  // under the machine's lock: cancels the timers without waiting
    timers_.stop();    // joins the timer thread, with no lock held
    thread_.stop();
}

MouseEvent ChordHook::to_event(WPARAM message, const MSLLHOOKSTRUCT& record) {
    MouseEvent event;
    event.x = record.pt.x;
    event.y = record.pt.y;
    event.injected = (record.flags & LLMHF_INJECTED) != 0;
    switch (message) {
        case WM_LBUTTONDOWN: event.kind = MouseEventKind::Down; event.button = MouseButton::Left; break;
        case WM_LBUTTONUP: event.kind = MouseEventKind::Up; event.button = MouseButton::Left; break;
        case WM_RBUTTONDOWN: event.kind = MouseEventKind::Down; event.button = MouseButton::Right; break;
        case WM_RBUTTONUP: event.kind = MouseEventKind::Up; event.button = MouseButton::Right; break;
        case WM_MBUTTONDOWN: event.kind = MouseEventKind::Down; event.button = MouseButton::Middle; break;
        case WM_MBUTTONUP: event.kind = MouseEventKind::Up; event.button = MouseButton::Middle; break;
        case WM_MOUSEMOVE: event.kind = MouseEventKind::Move; break;
        default: event.kind = MouseEventKind::Other; break;
    }
    return event;
}

void ChordHook::synthesize(MouseButton button, bool down) { send_inputs({mouse_input(button_flags(button, down))}); }

void ChordHook::arm_timer(ChordTimer timer, double seconds, std::uint64_t token) { timers_.arm(timer, seconds, token); }

void ChordHook::cancel_timer(ChordTimer timer) { timers_.cancel(timer); }

void ChordHook::callback_failed(std::string_view where, std::exception_ptr error) {
    backend_log_exception(where, error);
}

RecorderMouseHook::RecorderMouseHook(std::function<void(const std::string&)> report)
    : report_(std::move(report)),
      thread_(
          [this](WPARAM message, const MSLLHOOKSTRUCT& record) {
              const char* trigger = trigger_for(message, record.mouseData);
              if (trigger == nullptr) return HookVerdict::Pass;
              try {
                  report_(trigger);
              } catch (...) {
              }
              return HookVerdict::Suppress;
          },
          "Mouse hook installed (RecorderMouseHook).", "Failed to install mouse hook", "mouse hook handler error:") {}

const char* RecorderMouseHook::trigger_for(WPARAM message, DWORD mouse_data) {
    switch (message) {
        case WM_MBUTTONDOWN: return "mouse:middle";
        case WM_XBUTTONDOWN: return HIWORD(mouse_data) == XBUTTON1 ? "mouse:x1" : "mouse:x2";
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN: return "mouse:left+right";
        default: return nullptr;
    }
}

}  // namespace loquanta::platform::windows
