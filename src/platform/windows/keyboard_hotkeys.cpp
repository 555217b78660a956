#include "platform/windows/keyboard_hotkeys.hpp"

#include "platform/windows/backend_log.hpp"

#include <algorithm>
#include <stdexcept>

namespace loquanta::platform::windows {

namespace {

thread_local HookKeyboardFacility* hook_owner = nullptr;

// Left and right modifier keys count as the generic one.
WORD generic_key(WORD vk) {
    switch (vk) {
        case VK_LCONTROL:
        case VK_RCONTROL: return VK_CONTROL;
        case VK_LSHIFT:
        case VK_RSHIFT: return VK_SHIFT;
        case VK_LMENU:
        case VK_RMENU: return VK_MENU;
        case VK_RWIN: return VK_LWIN;
        default: return vk;
    }
}

bool is_modifier(WORD vk) { return vk == VK_CONTROL || vk == VK_SHIFT || vk == VK_MENU || vk == VK_LWIN; }

std::string key_name(WORD vk) {
    static const std::map<WORD, const char*> NAMES = {
        {8, "backspace"}, {9, "tab"},   {13, "enter"},  {27, "esc"},    {32, "space"},   {33, "page_up"},
        {34, "page_down"}, {35, "end"}, {36, "home"},   {37, "left"},   {38, "up"},      {39, "right"},
        {40, "down"},     {45, "insert"}, {46, "delete"}, {17, "ctrl"}, {16, "shift"},   {18, "alt"},
        {91, "win"},
    };
    if (auto it = NAMES.find(vk); it != NAMES.end()) return it->second;
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return std::string(1, static_cast<char>(vk | 0x20));
    if (vk >= VK_F1 && vk <= VK_F24) return "f" + std::to_string(vk - VK_F1 + 1);
    return {};
}

WORD key_for(const std::string& name) {
    const auto vk = virtual_key_for(name);
    if (!vk) throw std::invalid_argument("unknown key '" + name + "'");
    return generic_key(*vk);
}

}  // namespace

ComboKeys parse_combo(const std::string& combo) {
    const auto parts = combo_key_names(combo);
    if (parts.empty()) throw std::invalid_argument("empty combo");
    // A missing or repeated key would arm another shortcut than the one
    // written: "+space" bare Space, "ctrl++space" Ctrl+Space, "ctrl+ctrl"
    // bare Ctrl (so that Ctrl+C would dictate).
    std::string flat;
    for (char c : combo)
        if (c != ' ' && c != '\t') flat.push_back(c);
    if (flat.front() == '+' || flat.back() == '+' || flat.find("++") != std::string::npos)
        throw std::invalid_argument("empty key in '" + flat + "'");
    for (auto it = parts.begin(); it != parts.end(); ++it)
        if (std::find(parts.begin(), it, *it) != it)
            throw std::invalid_argument("key '" + *it + "' repeated in '" + flat + "'");
    ComboKeys keys;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) keys.modifiers.push_back(key_for(parts[i]));
    keys.key = key_for(parts.back());
    return keys;
}

std::string combo_name(const std::set<WORD>& held, WORD key) {
    const std::string name = key_name(generic_key(key));
    if (name.empty()) return {};
    std::string combo;
    for (const WORD modifier : {WORD(VK_CONTROL), WORD(VK_SHIFT), WORD(VK_MENU), WORD(VK_LWIN)}) {
        if (modifier != generic_key(key) && held.contains(modifier)) combo += key_name(modifier) + "+";
    }
    return combo + name;
}

HookKeyboardFacility::~HookKeyboardFacility() {
    DWORD id = 0;
    {
        std::lock_guard lock(mutex_);
        id = thread_id_;
    }
    if (id != 0) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
}

void HookKeyboardFacility::ensure_running() {
    std::unique_lock lock(mutex_);
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
    }
    changed_.wait(lock, [this] { return installed_ || install_error_ != 0; });
    if (!installed_) throw std::runtime_error("keyboard hook refused (err=" + std::to_string(install_error_) + ")");
}

void HookKeyboardFacility::run() {
    name_backend_thread("kbdhook");
    hook_owner = this;
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, &HookKeyboardFacility::hook_proc, ::GetModuleHandleW(nullptr), 0);
    {
        std::lock_guard lock(mutex_);
        thread_id_ = ::GetCurrentThreadId();
        installed_ = hook != nullptr;
        install_error_ = hook != nullptr ? 0 : std::max<DWORD>(::GetLastError(), 1);
    }
    changed_.notify_all();
    if (hook == nullptr) return;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ::UnhookWindowsHookEx(hook);
}

LRESULT CALLBACK HookKeyboardFacility::hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && hook_owner != nullptr && lparam != 0) {
        const auto& record = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        const bool down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
        try {
            if (hook_owner->on_key(static_cast<WORD>(record.vkCode), down)) return 1;
        } catch (...) {
            backend_log_exception("keyboard hook handler error:", std::current_exception());
        }
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

bool HookKeyboardFacility::on_key(WORD raw_vk, bool down) {
    const WORD vk = generic_key(raw_vk);
    std::vector<TriggerCallback> to_fire;
    bool swallow = false;
    {
        std::lock_guard lock(mutex_);
        if (!down) {
            // A modifier pressed and released alone is a combination of its own ("shift").
            if (readers_ > 0 && !read_result_ && is_modifier(vk)) {
                read_result_ = combo_name(down_, vk);
                changed_.notify_all();
            }
            down_.erase(vk);
            return swallowed_.erase(vk) > 0;
        }
        if (down_.contains(vk)) return swallowed_.contains(vk);  // auto-repeat: no second press
        down_.insert(vk);
        if (readers_ > 0 && !is_modifier(vk) && !read_result_) {
            if (std::string name = combo_name(down_, vk); !name.empty()) {
                read_result_ = std::move(name);
                changed_.notify_all();
            }
        }
        for (const auto& [id, hotkey] : hotkeys_) {
            if (hotkey.keys.key != vk) continue;
            const bool modifiers_held = std::all_of(hotkey.keys.modifiers.begin(), hotkey.keys.modifiers.end(),
                                                    [this](WORD m) { return down_.contains(m); });
            if (!modifiers_held) continue;
            to_fire.push_back(hotkey.callback);
            swallow = swallow || hotkey.suppress;
        }
        if (swallow) swallowed_.insert(vk);
    }
    // Outside the lock: a callback may remove its own hot key.
    for (const auto& callback : to_fire) {
        try {
            if (callback) callback();
        } catch (...) {
            backend_log_exception("hot key callback error:", std::current_exception());
        }
    }
    return swallow;
}

KeyboardFacility::HotkeyId HookKeyboardFacility::add_hotkey(const std::string& combo, TriggerCallback callback,
                                                           bool suppress) {
    ComboKeys keys = parse_combo(combo);
    ensure_running();
    std::lock_guard lock(mutex_);
    if (suppress) {
        for (const auto& [id, other] : hotkeys_) {
            if (other.suppress && other.keys.key == keys.key && other.keys.modifiers == keys.modifiers)
                throw std::runtime_error("'" + combo + "' is already taken by another trigger");
        }
    }
    const HotkeyId id = next_id_++;
    hotkeys_.emplace(id, Hotkey{std::move(keys), std::move(callback), suppress});
    return id;
}

void HookKeyboardFacility::remove_hotkey(HotkeyId id) {
    std::lock_guard lock(mutex_);
    hotkeys_.erase(id);
}

bool HookKeyboardFacility::is_pressed(const std::string& key) {
    const WORD vk = key_for(key);
    {
        std::lock_guard lock(mutex_);
        if (down_.contains(vk)) return true;
    }
    return (::GetAsyncKeyState(vk) & 0x8000) != 0;
}

std::string HookKeyboardFacility::read_hotkey() {
    ensure_running();
    std::unique_lock lock(mutex_);
    if (readers_++ == 0) read_result_.reset();
    changed_.wait(lock, [this] { return read_result_.has_value(); });
    std::string result = *read_result_;
    if (--readers_ == 0) read_result_.reset();
    return result;
}

void HookKeyboardFacility::press_and_release(const std::string& combo) { send(combo); }

void HookKeyboardFacility::release(const std::string& key) { send_inputs({key_input(key_for(key), true)}); }

void HookKeyboardFacility::send(const std::string& combo) {
    const ComboKeys keys = parse_combo(combo);
    std::vector<WORD> all = keys.modifiers;
    all.push_back(keys.key);
    send_inputs(chord_events(all));
}

}  // namespace loquanta::platform::windows
