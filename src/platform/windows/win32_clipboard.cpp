#include "platform/windows/win32_clipboard.hpp"

#include "platform/windows/backend_log.hpp"
#include "platform/windows/send_input.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace loquanta::platform::windows {

namespace {

constexpr int OPEN_ATTEMPTS = 25;
constexpr auto OPEN_PAUSE = std::chrono::milliseconds(20);

// Handles that are not global memory, and renderings the system synthesises.
bool always_skipped(unsigned format) {
    switch (format) {
        case CF_BITMAP:
        case CF_METAFILEPICT:
        case CF_PALETTE:
        case CF_ENHMETAFILE:
        case CF_OWNERDISPLAY:
        case CF_DSPBITMAP:
        case CF_DSPMETAFILEPICT:
        case CF_DSPENHMETAFILE:
            return true;
        default:
            // Private formats (0x200-0x2FF) hold whatever their owner put
            // there, GDI-object formats (0x300-0x3FF) hold GDI handles:
            // neither is a memory block we could copy.
            return (format >= CF_PRIVATEFIRST && format <= CF_PRIVATELAST) ||
                   (format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
    }
}

ClipboardBytes utf16_bytes(const std::string& utf8) {
    const std::wstring wide = to_wide(utf8);
    ClipboardBytes bytes((wide.size() + 1) * sizeof(wchar_t), 0);
    std::memcpy(bytes.data(), wide.data(), wide.size() * sizeof(wchar_t));
    return bytes;
}

std::optional<ClipboardBytes> read_block(HANDLE handle) {
    if (handle == nullptr) return std::nullopt;
    const SIZE_T size = ::GlobalSize(handle);
    if (size == 0) return std::nullopt;
    const void* data = ::GlobalLock(handle);
    if (data == nullptr) return std::nullopt;
    ClipboardBytes bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    ::GlobalUnlock(handle);
    return bytes;
}

// Hands a copy of the bytes to the clipboard; the block belongs to the
// system once SetClipboardData took it, and is freed here when it did not.
void put_block(UINT format, const ClipboardBytes& bytes) {
    HGLOBAL block = ::GlobalAlloc(GHND, bytes.empty() ? 1 : bytes.size());
    if (block == nullptr) throw std::runtime_error("GlobalAlloc failed");
    void* data = ::GlobalLock(block);
    if (data == nullptr) {
        ::GlobalFree(block);
        throw std::runtime_error("GlobalLock failed");
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    ::GlobalUnlock(block);
    if (::SetClipboardData(format, block) == nullptr) {
        const DWORD error = ::GetLastError();
        ::GlobalFree(block);
        throw std::runtime_error("SetClipboardData failed (err=" + std::to_string(error) + ")");
    }
}

}  // namespace

// A message-only window pumped by its own thread: the clipboard's owner.
class Win32Clipboard::OwnerWindow {
public:
    OwnerWindow() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return started_; });
    }
    ~OwnerWindow() {
        if (thread_id_ != 0) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        if (thread_.joinable()) thread_.join();
    }
    HWND hwnd() const { return hwnd_; }

private:
    void run() {
        name_backend_thread("clipowner");
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, before anyone posts to it
        hwnd_ = ::CreateWindowExW(0, L"STATIC", L"Loquanta clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
        {
            std::lock_guard lock(mutex_);
            thread_id_ = ::GetCurrentThreadId();
            started_ = true;
        }
        ready_.notify_all();
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    DWORD thread_id_ = 0;
    HWND hwnd_ = nullptr;
};

namespace {

// Open for the scope; closed again on every path.
class OpenClipboardScope {
public:
    explicit OpenClipboardScope(HWND owner) {
        DWORD error = 0;
        for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
            if (::OpenClipboard(owner)) {
                open_ = true;
                return;
            }
            error = ::GetLastError();
            std::this_thread::sleep_for(OPEN_PAUSE);
        }
        backend_log(BackendLogLevel::Warning, "OpenClipboard failed after retries: " + std::to_string(error));
    }
    ~OpenClipboardScope() {
        if (open_) ::CloseClipboard();
    }
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
    explicit operator bool() const { return open_; }

private:
    bool open_ = false;
};

}  // namespace

Win32Clipboard::Win32Clipboard() : owner_(std::make_unique<OwnerWindow>()) {}

Win32Clipboard::~Win32Clipboard() = default;

bool Win32Clipboard::keeps_format(unsigned format, bool unicode_text_present) {
    if (always_skipped(format)) return false;
    if (unicode_text_present && (format == CF_TEXT || format == CF_OEMTEXT || format == CF_LOCALE)) return false;
    return true;
}

ClipboardSnapshot Win32Clipboard::save() {
    std::lock_guard lock(mutex_);
    ClipboardSnapshot snapshot;
    OpenClipboardScope open(owner_->hwnd());
    if (!open) return snapshot;
    std::vector<UINT> formats;
    for (UINT format = ::EnumClipboardFormats(0); format != 0; format = ::EnumClipboardFormats(format))
        formats.push_back(format);
    const bool unicode_present = std::find(formats.begin(), formats.end(), UINT(CF_UNICODETEXT)) != formats.end();
    std::vector<std::string> order;
    for (const UINT format : formats) {
        if (!keeps_format(format, unicode_present)) continue;
        try {
            auto bytes = read_block(::GetClipboardData(format));
            if (!bytes) continue;  // not a memory block, or nothing in it
            snapshot.emplace(std::to_string(format), std::move(*bytes));
            order.push_back(std::to_string(format));
        } catch (...) {
            // One unreadable format never costs the others.
        }
    }
    record_snapshot_order(snapshot, order);
    return snapshot;
}

bool Win32Clipboard::set_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    OpenClipboardScope open(owner_->hwnd());
    if (!open) return false;
    ::EmptyClipboard();
    put_block(CF_UNICODETEXT, utf16_bytes(text));
    return true;
}

void Win32Clipboard::restore(const ClipboardSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    OpenClipboardScope open(owner_->hwnd());
    if (!open) return;
    ::EmptyClipboard();
    for (const std::string& key : snapshot_keys_in_order(snapshot)) {
        const ClipboardValue& value = snapshot.at(key);
        try {
            if (const auto* text = std::get_if<std::string>(&value)) {
                put_block(CF_UNICODETEXT, utf16_bytes(*text));
            } else {
                put_block(static_cast<UINT>(std::stoul(key)), std::get<ClipboardBytes>(value));
            }
        } catch (const std::exception& e) {
            backend_log(BackendLogLevel::Debug, "clipboard restore skipped format " + key + ": " + e.what());
        }
    }
}

void Win32Clipboard::clear() {
    std::lock_guard lock(mutex_);
    OpenClipboardScope open(owner_->hwnd());
    if (open) ::EmptyClipboard();
}

}  // namespace loquanta::platform::windows
