/*
 * Runs a top-level frame with an EDIT child on a thread of its own and lets the test thread read,
 * fill and focus it. The constructor blocks until run() has stored the thread id and both window
 * handles, so the other methods can use them from outside. The destructor posts messages to end
 * the loop in run() and then joins the thread. Waiting is done by wait_until, which polls a
 * condition every 10 ms.
 */
#include "win32_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace loquanta::platform::windows {

namespace {

LRESULT CALLBACK frame_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Activating the frame gives it the keyboard focus, which it hands on to its first child, the
    // EDIT control, so that keys land there.
    if (msg == WM_SETFOCUS) {
        if (HWND child = ::GetWindow(hwnd, GW_CHILD)) ::SetFocus(child);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the clock, so it is evaluated at least once, even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

EditWindow& fresh_edit_window() {
    // Created on the first call and kept until the program exits; later calls only empty and focus
    // it.
    static EditWindow window;
    window.set_text(L"");
    window.focus();
    return window;
}

EditWindow::EditWindow() {
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    thread_ = std::thread([&] {
        run_started_ = [&] {
            {
                std::lock_guard lock(mutex);
                started = true;
            }
            ready.notify_all();
        };
        run();
    });
    std::unique_lock lock(mutex);
    // The flag covers the case where the thread reports before this wait begins, as well as
    // spurious wake-ups.
    ready.wait(lock, [&] { return started; });
    focus();
}

EditWindow::~EditWindow() {
    ::PostMessageW(window_, WM_CLOSE, 0, 0);
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    // The frame posts no WM_QUIT when it is destroyed, so closing it would not end the loop; the
    // posted WM_QUIT does, and lets this join return.
    if (thread_.joinable()) thread_.join();
}

void EditWindow::run() {
    thread_id_ = ::GetCurrentThreadId();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW frame_class{};
    frame_class.lpfnWndProc = frame_proc;
    frame_class.hInstance = instance;
    frame_class.lpszClassName = L"LoquantaPasteTarget";
    ::RegisterClassW(&frame_class);
    window_ = ::CreateWindowExW(0, L"LoquantaPasteTarget", L"Loquanta paste target", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                50, 50, 480, 200, nullptr, nullptr, instance, nullptr);
    edit_ = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 440, 30,
                              window_, nullptr, instance, nullptr);
    ::ShowWindow(window_, SW_SHOW);
    ::UpdateWindow(window_);
    // The peek below makes sure the thread has a message queue before run_started_ lets the
    // constructor go on, because PostThreadMessageW fails without one.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    run_started_();
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(window_);
}

std::wstring EditWindow::text() const {
    // Holds up to 1023 units and the terminator; longer text is cut.
    wchar_t buffer[1024] = {};
    ::GetWindowTextW(edit_, buffer, 1024);
    return buffer;
}

void EditWindow::set_text(const std::wstring& text) const { ::SetWindowTextW(edit_, text.c_str()); }

void EditWindow::focus() const {
    ::SetForegroundWindow(window_);
    // The change of foreground window may take a while. After five seconds the focus is set
    // regardless.
    wait_until([this] { return ::GetForegroundWindow() == window_; }, std::chrono::seconds(5));
    // The focus belongs to the window's own thread: attach to set it from here.
    const DWORD self = ::GetCurrentThreadId();
    ::AttachThreadInput(self, thread_id_, TRUE);
    ::SetFocus(edit_);
    ::AttachThreadInput(self, thread_id_, FALSE);
}

bool EditWindow::wait_for_text(const std::wstring& expected, std::chrono::milliseconds limit) const {
    return wait_until([&] { return text() == expected; }, limit);
}

}  // namespace loquanta::platform::windows
