// The Windows side of the dictation test under wine (dictation-under-wine
// drives the keys and the microphone from the X server's side): a Notepad-
// like window with an EDIT control in front, a clipboard holding a text of
// the user's, and the background runtime started with a generated model.
// Prints "READY" once the runtime is armed, then "PASTED: <text>" when text
// arrives in the EDIT control and "CLIPBOARD: <text>" after the runtime
// had time to restore the clipboard; exits 0, or 1 after its time-out.
//   dictation-target CLI.exe MODEL_DIR DATA_DIR
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/win32_text.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The result is "<clipboard busy>" when the clipboard cannot be opened and an empty string when it
// holds no Unicode text, so the CLIPBOARD line tells the two cases apart.
std::string clipboard_text(HWND owner) {
    std::string text;
    if (!::OpenClipboard(owner)) return "<clipboard busy>";
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
            // The handle still belongs to the clipboard, so the text is copied out before the
            // unlock and the block is not freed here.
            text = loquanta::util::narrow(wide);
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

void set_clipboard(HWND owner, const std::wstring& text) {
    if (!::OpenClipboard(owner)) return;
    ::EmptyClipboard();
    // SetClipboardData wants a movable block and owns it once it succeeds, hence no GlobalFree.
    // The extra character is the terminator: the 29-character text from main needs 30 wide
    // characters, 60 bytes on Windows.
    HGLOBAL data = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(::GlobalLock(data), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    ::GlobalUnlock(data);
    ::SetClipboardData(CF_UNICODETEXT, data);
    ::CloseClipboard();
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is normally held back in a buffer; without the flush, a script waiting for
    // READY could wait until the program ends.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = loquanta::util::program_arguments(argc, argv);
    // The program's own name is args[0], so three arguments make a size of 4. Exit code 2 keeps
    // wrong usage apart from the 1 of a failed run.
    if (args.size() != 4) {
        say("usage: dictation-target CLI.exe MODEL_DIR DATA_DIR");
        return 2;
    }
    const std::string cli = args[1], model = args[2], data = args[3];
    std::filesystem::create_directories(std::filesystem::path(data) / "Parlino");
    // generic_string gives forward slashes; the backslashes of a Windows path would have to be
    // escaped in JSON.
    const std::string config = "{\"model\": \"" + std::filesystem::path(model).generic_string() +
                               "\", \"device\": \"cpu\", \"cpu_compute_type\": \"int8\", \"trigger\": "
                               "\"ctrl+shift+space\", \"first_run_done\": true, \"auto_update_check\": false, "
                               "\"vad_filter\": false}";
    loquanta::util::write_file_atomic(std::filesystem::path(data) / "Parlino" / "config.json", config);

    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    HWND frame = ::CreateWindowExW(0, L"STATIC", L"Loquanta dictation target", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                   100, 100, 500, 300, nullptr, nullptr, instance, nullptr);
    HWND edit = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 480,
                                  260, frame, nullptr, instance, nullptr);
    set_clipboard(frame, L"the user's own clipboard text");

    std::mutex mutex;
    std::string runtime_output;
    std::atomic<bool> runtime_done{false};
    // The lambda refers to locals of main, so main must not return before this thread ends. Both
    // returns below go through finish, which joins it.
    std::thread runtime([&] {
        loquanta::util::ProcessOptions o;
        // Longer than the 160 s deadline of the loop below, so the loop gives up before the
        // runtime is stopped by its own limit.
        o.timeout = 170s;
        o.merge_stderr = true;
        o.set_env = {{"LOCALAPPDATA", data}};
        o.on_line = [&](std::string_view line) {
            std::lock_guard lock(mutex);
            runtime_output += std::string(line) + "\n";
        };
        loquanta::util::run_process({cli, "--background"}, o);
        runtime_done = true;
    });
    const auto output = [&] {
        std::lock_guard lock(mutex);
        return runtime_output;
    };
    // The thread sits in run_process until the runtime exits, so the process is found through its
    // tray window and terminated before the join. Without that window the join lasts until the
    // runtime ends or its 170 s run out. The output is printed after the join, when it is
    // complete.
    const auto finish = [&](int code) {
        if (HWND tray = ::FindWindowW(L"LoquantaBackgroundTray", nullptr)) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(tray, &pid);
            if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                ::TerminateProcess(process, 0);
                ::CloseHandle(process);
            }
        }
        runtime.join();
        say("RUNTIME OUTPUT:\n" + output());
        return code;
    };

    const auto deadline = Clock::now() + 160s;
    bool ready = false;
    std::string pasted;
    auto stable_since = Clock::now();
    while (Clock::now() < deadline && !runtime_done) {
        MSG msg;
        // The EDIT control lives on this thread, so keys and paste messages reach it only while
        // this loop takes them from the queue.
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (!ready && output().find("Loquanta ready") != std::string::npos) {
            ready = true;
            ::SetForegroundWindow(frame);
            ::SetFocus(edit);
            // Gives the focus change time to settle before READY invites the first key press.
            std::this_thread::sleep_for(500ms);
            say("READY");
        }
        wchar_t text[4096] = {};
        ::GetWindowTextW(edit, text, 4095);
        const std::string now = loquanta::util::narrow(text);
        if (now != pasted) {
            // Each change restarts the 1.5 s wait, so text arriving in pieces is reported once,
            // whole. With polls 50 ms apart, a last change at 3.0 s is reported just after 4.5 s.
            pasted = now;
            stable_since = Clock::now();
        } else if (!pasted.empty() && Clock::now() - stable_since > 1500ms) {
            say("PASTED: " + pasted);
            std::this_thread::sleep_for(2s);  // the runtime puts the clipboard back after its paste
            say("CLIPBOARD: " + clipboard_text(frame));
            return finish(0);
        }
        std::this_thread::sleep_for(50ms);
    }
    // Reached at the deadline and also when the runtime ends early; the ready flag picks the
    // message.
    say(ready ? "TIMEOUT: nothing was pasted" : "TIMEOUT: the runtime never got ready");
    return finish(1);
}
