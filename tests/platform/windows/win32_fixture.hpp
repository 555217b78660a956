#pragma once
// A real Win32 paste target for the tests: a top-level window holding an
// EDIT control, on a thread of its own that pumps its messages, brought to
// the foreground with the keyboard focus in the EDIT control.

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace loquanta::platform::windows {

class EditWindow {
public:
    EditWindow();
    ~EditWindow();
    EditWindow(const EditWindow&) = delete;
    EditWindow& operator=(const EditWindow&) = delete;

    HWND window() const { return window_; }
    HWND edit() const { return edit_; }
    std::wstring text() const;
    void set_text(const std::wstring& text) const;
    // Brings the window to the front with the focus in the EDIT control.
    void focus() const;
    // Waits until the EDIT control holds the text (up to the limit).
    bool wait_for_text(const std::wstring& expected, std::chrono::milliseconds limit) const;

private:
    void run();
    std::function<void()> run_started_;
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

// One paste target for the whole test program, emptied and focused: wine
// takes seconds to create and destroy a window on X.
EditWindow& fresh_edit_window();

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace loquanta::platform::windows
