#pragma once
// The keyboard facility over a low-level keyboard hook (WH_KEYBOARD_LL) on a
// thread of its own: hot keys that fire on press and may swallow their key,
// the physical key state (a swallowed key still counts as held), reading the
// next combination the user presses, and key injection.

#include "platform/windows/keyboard_facility.hpp"
#include "platform/windows/send_input.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::platform::windows {

// A combo's keys: the last name is the key, the others its modifiers.
struct ComboKeys {
    std::vector<WORD> modifiers;
    WORD key = 0;
};
// Throws std::invalid_argument naming the first unknown key.
ComboKeys parse_combo(const std::string& combo);
// "ctrl+shift+a" for a key pressed with modifiers held (ctrl, shift, alt, win
// in that order); empty for a key without a name.
std::string combo_name(const std::set<WORD>& held, WORD key);

class HookKeyboardFacility : public KeyboardFacility {
public:
    HookKeyboardFacility() = default;
    ~HookKeyboardFacility() override;

    // Also throws std::runtime_error when another registration already
    // swallows the same combo, or the system refuses the hook.
    HotkeyId add_hotkey(const std::string& combo, TriggerCallback callback, bool suppress) override;
    void remove_hotkey(HotkeyId id) override;
    bool is_pressed(const std::string& key) override;
    std::string read_hotkey() override;
    void press_and_release(const std::string& combo) override;
    void release(const std::string& key) override;
    void send(const std::string& combo) override;

private:
    struct Hotkey {
        ComboKeys keys;
        TriggerCallback callback;
        bool suppress;
    };
    static LRESULT CALLBACK hook_proc(int code, WPARAM wparam, LPARAM lparam);
    bool on_key(WORD vk, bool down);  // true: swallow
    void ensure_running();
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<HotkeyId, Hotkey> hotkeys_;
    HotkeyId next_id_ = 1;
    std::set<WORD> down_;
    std::set<WORD> swallowed_;
    int readers_ = 0;
    std::optional<std::string> read_result_;

    std::thread thread_;
    DWORD thread_id_ = 0;
    bool started_ = false;
    bool installed_ = false;
    DWORD install_error_ = 0;
};

}  // namespace loquanta::platform::windows
