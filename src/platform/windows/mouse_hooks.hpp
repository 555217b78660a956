#pragma once
// Low-level mouse hooks (WH_MOUSE_LL). The system calls a hook procedure on
// the thread that installed it, so each hook owns a thread that pumps
// messages; while the procedure runs, the whole desktop's mouse input waits.

#include "platform/input_logic/chord_machine.hpp"
#include "platform/input_logic/timer_thread.hpp"
#include "platform/trigger_callback.hpp"

#include "platform/windows/send_input.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace loquanta::platform::windows {

// The hook thread: install, pump until stopped, remove.
class MouseHookThread {
public:
    using Handler = std::function<HookVerdict(WPARAM message, const MSLLHOOKSTRUCT& record)>;

    // `installed_line` is logged once the hook is in place; `failure_line`
    // (followed by " (err=N)") when the system refuses it.
    MouseHookThread(Handler handler, std::string installed_line, std::string failure_line,
                    std::string handler_error_line);
    ~MouseHookThread();
    MouseHookThread(const MouseHookThread&) = delete;
    MouseHookThread& operator=(const MouseHookThread&) = delete;

    // Starts the thread and returns at once.
    void start();
    // Ends the loop and joins the thread; a stop before the loop began still ends it.
    void stop();
    // True once the hook is installed (tests wait for it).
    bool installed() const { return installed_.load(); }
    // The thread's name in the log; set before start().
    void set_name(std::string name) { name_ = std::move(name); }

private:
    static LRESULT CALLBACK hook_proc(int code, WPARAM wparam, LPARAM lparam);
    void run();

    Handler handler_;
    std::string installed_line_;
    std::string failure_line_;
    std::string handler_error_line_;
    std::string name_ = "mousehook";
    std::thread thread_;
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> installed_{false};
};

// One button ("middle", "x1", "x2"): its press fires the callback, and neither
// the press nor its release reach the applications.
class SingleButtonHook {
public:
    SingleButtonHook(std::string button, TriggerCallback callback);
    void start() { thread_.start(); }
    void stop() { thread_.stop(); }
    bool installed() const { return thread_.installed(); }

    static bool is_supported(const std::string& button);

private:
    HookVerdict handle(WPARAM message, const MSLLHOOKSTRUCT& record);

    std::string button_;
    TriggerCallback callback_;
    bool down_suppressed_ = false;
    MouseHookThread thread_;
};

// A chord state machine on a hook of its own; replays go out through
// SendInput (marked injected, so the machine never sees them again).
class ChordHook : private ChordPort {
public:
    using MachineFactory = std::function<std::unique_ptr<ChordMachine>(ChordPort& port)>;

    ChordHook(const MachineFactory& make_machine, std::string installed_line);
    ~ChordHook() override;
    void start() { thread_.start(); }
    void stop();
    bool installed() const { return thread_.installed(); }

    // The message as a chord event; the machine ignores injected ones.
    static MouseEvent to_event(WPARAM message, const MSLLHOOKSTRUCT& record);

private:
    void synthesize(MouseButton button, bool down) override;
    void arm_timer(ChordTimer timer, double seconds, std::uint64_t token) override;
    void cancel_timer(ChordTimer timer) override;
    void callback_failed(std::string_view where, std::exception_ptr error) override;

    std::unique_ptr<ChordMachine> machine_;
    TimerThread timers_;
    MouseHookThread thread_;
};

// The trigger picker's mouse capture: middle, x1, x2 and left/right presses
// become "mouse:middle", "mouse:x1", "mouse:x2" and "mouse:left+right".
class RecorderMouseHook {
public:
    explicit RecorderMouseHook(std::function<void(const std::string& trigger)> report);
    void start() { thread_.start(); }
    void stop() { thread_.stop(); }
    bool installed() const { return thread_.installed(); }

    static const char* trigger_for(WPARAM message, DWORD mouse_data);

private:
    std::function<void(const std::string&)> report_;
    MouseHookThread thread_;
};

}  // namespace loquanta::platform::windows
