// The background runtime's tray icon on Windows: a notification-area icon
// (Shell_NotifyIconW) owned by a hidden window on the "tray" thread, with the
// same dot, tooltip and menu as the Qt tray elsewhere.
#include "ui/background_tray.hpp"

#include "core/logging.hpp"
#include "ui/state_colours.hpp"
#include "util/win32_text.hpp"

#include <windows.h>
#include <shellapi.h>

#include <future>
#include <thread>

namespace loquanta::ui {

namespace {

// WM_APP starts the range Windows leaves to applications, so these numbers cannot collide with
// system messages. kSetState and kStop are posted and return at once; kSnapshot and kActivate are
// sent and hold the caller until they are handled.
constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kSetState = WM_APP + 2;     // lParam: std::string* (taken)
constexpr UINT kSnapshot = WM_APP + 3;     // lParam: BackgroundTray::Snapshot*
constexpr UINT kActivate = WM_APP + 4;     // lParam: const std::string*; returns 1 when found
constexpr UINT kStop = WM_APP + 5;
constexpr UINT kIconId = 1;
const wchar_t* const kWindowClass = L"LoquantaBackgroundTray";

// Numbering starts at 1 because TrackPopupMenu returns 0 when the menu is dismissed without a
// choice.
enum Command : UINT { kOpen = 1, kUpdates, kPause, kQuit };

// A 16 x 16 icon: the state's disc on a dark square, as the Qt tray draws it at 64 x 64.
HICON make_icon(Rgb c) {
    constexpr int kSize = 16;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = kSize;
    header.bV5Height = -kSize;  // top-down
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_RGB;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                        nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (colour == nullptr) return nullptr;
    auto* pixels = static_cast<std::uint32_t*>(bits);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Doubling keeps the centre, which lies between pixels 7 and 8, in whole numbers. In
            // row 7 (dy = -1), x = 3 gives dx = -9 and 82 <= 100, inside the disc; x = 2 gives dx
            // = -11 and 122, outside. The disc is thus ten pixels wide.
            const int dx = 2 * x + 1 - kSize, dy = 2 * y + 1 - kSize;  // doubled distance from the centre
            const bool disc = dx * dx + dy * dy <= 4 * 5 * 5;
            const unsigned r = disc ? c.r : 32, g = disc ? c.g : 32, b = disc ? c.b : 32;
            // Opaque alpha, then red, green and blue: a colour of 10, 20, 30 is stored as
            // 0xFF0A141E.
            pixels[y * kSize + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    HBITMAP mask = ::CreateBitmap(kSize, kSize, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    // The icon gets its own copies of both bitmaps, so they are deleted at once. The caller owns
    // the returned handle and must free it with DestroyIcon.
    HICON icon = ::CreateIconIndirect(&info);
    ::DeleteObject(colour);
    ::DeleteObject(mask);
    return icon;
}

}  // namespace

bool desktop_session_available(std::string*) { return true; }  // every Windows session has its shell

class BackgroundTray::Impl {
public:
    explicit Impl(TrayActions actions) : actions_(std::move(actions)) {}

    ~Impl() { stop(); }

    // Returns an empty string once the icon is in place, else the reason. After a failure the
    // thread is joined here, so the stop() in the destructor returns at its first check.
    std::string start() {
        std::promise<std::string> ready;
        auto result = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        std::string error = result.get();
        if (!error.empty() && thread_.joinable()) thread_.join();
        return error;
    }

    void set_state(const std::string& label) {
        // The string is allocated here because the caller does not wait; the kSetState handler
        // takes ownership and frees it.
        if (window_ != nullptr) ::PostMessageW(window_, kSetState, 0, reinterpret_cast<LPARAM>(new std::string(label)));
    }

    Snapshot snapshot() {
        Snapshot s;
        // SendMessageW returns only after the tray thread has handled the message, so a pointer to
        // a local is valid throughout. On the tray thread itself it calls the window procedure
        // directly.
        if (window_ != nullptr) ::SendMessageW(window_, kSnapshot, 0, reinterpret_cast<LPARAM>(&s));
        return s;
    }

    bool activate(const std::string& text) {
        return window_ != nullptr && ::SendMessageW(window_, kActivate, 0, reinterpret_cast<LPARAM>(&text)) == 1;
    }

    void stop() {
        if (!thread_.joinable()) return;
        if (std::this_thread::get_id() == thread_.get_id()) {
            // A menu action (Quit) on the tray thread itself: remove the icon
            // now; the loop ends when the action returns.
            remove_icon();
            ::PostQuitMessage(0);
            // The thread stays joinable, so a later stop() from another thread still waits for its
            // end.
            return;
        }
        ::PostMessageW(window_, kStop, 0, 0);
        thread_.join();
    }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Messages that arrive while CreateWindowExW is still running find no Impl stored yet and
        // get the default handling.
        if (self != nullptr) return self->handle(hwnd, message, wparam, lparam);
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        // Tested before the switch because the number is assigned by RegisterWindowMessageW at run
        // time and cannot be a case label.
        if (message == taskbar_created_) {  // the shell restarted: the icon must be added again
            add_icon();
            return 0;
        }
        switch (message) {
            case kIconMessage:
                // For the icon's message, the low word of lParam holds the mouse event; left and
                // right clicks open the same menu.
                if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_LBUTTONUP ||
                    LOWORD(lparam) == WM_CONTEXTMENU)
                    show_menu();
                return 0;
            case kSetState: {
                // Takes over the string that set_state() allocated and frees it on leaving the
                // case.
                std::unique_ptr<std::string> label(reinterpret_cast<std::string*>(lparam));
                label_ = *label;
                update_icon();
                return 0;
            }
            case kSnapshot: {
                auto* s = reinterpret_cast<Snapshot*>(lparam);
                s->visible = icon_added_;
                s->tooltip = state_tooltip(label_);
                const Rgb c = state_colour(label_);
                // Packs the colour as 0xRRGGBB: 255, 128, 0 gives 0xFF8000.
                s->centre_rgb = static_cast<unsigned>(c.r << 16 | c.g << 8 | c.b);
                for (const auto& item : menu_items()) s->menu.push_back(item.second);
                return 0;
            }
            case kActivate: {
                const auto* text = reinterpret_cast<const std::string*>(lparam);
                for (const auto& item : menu_items()) {
                    if (item.second == *text) {
                        // The action runs to its end before the 1 is returned, so activate() comes
                        // back only after the callback has.
                        run_command(item.first);
                        return 1;
                    }
                }
                return 0;
            }
            case kStop:
                // The icon belongs to this window, so it goes first. DestroyWindow works only on
                // the thread that created the window, which is why stop() posts a message; it then
                // delivers WM_DESTROY, which ends the loop.
                remove_icon();
                ::DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default: return ::DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    // The one source of items for the menu, snapshot() and activate(), so all three agree on texts
    // and order. The pause label is worked out anew at each call.
    std::vector<std::pair<Command, std::string>> menu_items() const {
        const bool paused = actions_.is_paused && actions_.is_paused();
        return {{kOpen, "Open Loquanta"},
                {kUpdates, "Check for updates\u2026"},
                {kPause, paused ? "Resume" : "Pause"},
                {kQuit, "Quit"}};
    }

    void show_menu() {
        HMENU menu = ::CreatePopupMenu();
        for (const auto& [id, text] : menu_items())
            ::AppendMenuW(menu, MF_STRING, id, util::widen(text).c_str());
        POINT at{};
        ::GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if our window is in front.
        ::SetForegroundWindow(window_);
        // TPM_RETURNCMD makes the call return the chosen id itself, so no WM_COMMAND handler is
        // needed. The call lasts until the menu closes.
        const UINT chosen =
            static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
        ::DestroyMenu(menu);
        if (chosen != 0) run_command(static_cast<Command>(chosen));
    }

    void run_command(Command command) {
        const std::function<void()>* fn = nullptr;
        const char* what = "";
        switch (command) {
            case kOpen: fn = &actions_.open, what = "open"; break;
            case kUpdates: fn = &actions_.check_updates, what = "update"; break;
            case kPause: fn = &actions_.toggle_pause, what = "pause"; break;
            case kQuit: fn = &actions_.quit, what = "quit"; break;
        }
        // An action left empty makes its menu item do nothing.
        if (fn == nullptr || !*fn) return;
        try {
            (*fn)();
        } catch (...) {
            core::get_logger("parlino").exception("Tray action %s failed:", what);
        }
    }

    // Window and uID together identify the icon to the shell, so adding, changing and deleting
    // must all use the same pair; building the data in one place ensures that.
    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = kIconId;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = kIconMessage;
        data.hIcon = icon_;
        const std::wstring tip = util::widen(state_tooltip(label_));
        // _TRUNCATE cuts a tooltip that is too long to fit szTip and still ends it with a null,
        // where the plain call would treat it as an error.
        wcsncpy_s(data.szTip, std::size(data.szTip), tip.c_str(), _TRUNCATE);
        return data;
    }

    bool add_icon() {
        NOTIFYICONDATAW data = icon_data();
        // Also run after a shell restart: if the icon is refused then, the flag turns false and
        // later updates and removals leave the shell alone.
        icon_added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        return icon_added_;
    }

    void update_icon() {
        // The old handle is kept until the shell has been given the new one, then freed; otherwise
        // each state change would leak an icon.
        HICON old = icon_;
        icon_ = make_icon(state_colour(label_));
        NOTIFYICONDATAW data = icon_data();
        if (icon_added_) ::Shell_NotifyIconW(NIM_MODIFY, &data);
        if (old != nullptr) ::DestroyIcon(old);
    }

    void remove_icon() {
        // Makes a second call harmless: kStop and a Quit action both remove the icon before run()
        // does so again after the loop.
        if (!icon_added_) return;
        NOTIFYICONDATAW data = icon_data();
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        icon_added_ = false;
    }

    void run(std::promise<std::string>& ready) {
        core::set_thread_name("tray");
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClass;
        ::RegisterClassExW(&wc);  // a second tray in one process finds the class registered
        // Registered before the window exists, so handle() has the number by the time it can
        // receive messages.
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        // With a null parent this is a top-level window, though never shown. A message-only window
        // would not receive the broadcast TaskbarCreated.
        window_ = ::CreateWindowExW(0, kWindowClass, L"Loquanta", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
        if (window_ == nullptr) {
            ready.set_value("cannot create the tray's window: " + util::last_error_text());
            return;
        }
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        icon_ = make_icon(state_colour(label_));
        if (!add_icon()) {
            ::DestroyWindow(window_);
            window_ = nullptr;
            ready.set_value("the notification area refused the icon");
            return;
        }
        // Releases start(); window_ and icon_ are set by now, so the first set_state() has a
        // window to post to.
        ready.set_value({});
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on
        // both.
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        remove_icon();
        if (icon_ != nullptr) ::DestroyIcon(icon_);
        icon_ = nullptr;
        // From here on set_state() and snapshot() do nothing, and activate() returns false.
        window_ = nullptr;
    }

    TrayActions actions_;
    std::thread thread_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    bool icon_added_ = false;
    UINT taskbar_created_ = 0;
    // Used on the tray thread only, so it has no lock; other threads change it through kSetState.
    std::string label_ = "idle";
};

std::unique_ptr<BackgroundTray> BackgroundTray::create(TrayActions actions, std::string* error) {
    auto impl = std::make_unique<Impl>(std::move(actions));
    const std::string reason = impl->start();
    if (!reason.empty()) {
        if (error) *error = reason;
        return nullptr;
    }
    return std::unique_ptr<BackgroundTray>(new BackgroundTray(std::move(impl)));
}

BackgroundTray::BackgroundTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Impl's own destructor calls stop() again, which returns at once after the join.
BackgroundTray::~BackgroundTray() { impl_->stop(); }
void BackgroundTray::set_state(const std::string& label) { impl_->set_state(label); }
void BackgroundTray::stop() { impl_->stop(); }
BackgroundTray::Snapshot BackgroundTray::snapshot() { return impl_->snapshot(); }
bool BackgroundTray::activate(const std::string& item_text) { return impl_->activate(item_text); }

}  // namespace loquanta::ui
