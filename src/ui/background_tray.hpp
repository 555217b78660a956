#pragma once
// The background runtime's tray icon: a coloured dot that follows the engine
// state, a tooltip, and a menu (Open, Check for updates…, Pause/Resume, Paste
// last transcript, Copy last transcript, Quit).
// Qt runs on the tray's own thread ("tray"); every public operation may be
// called from any thread and is handed over to that thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loquanta::ui {

struct TrayActions {
    std::function<void()> open;            // "Open Loquanta"
    std::function<void()> dictate;         // "Start dictation" / "Stop dictation"
    std::function<void()> check_updates;   // "Check for updates…"
    std::function<void()> toggle_pause;    // "Pause" / "Resume"
    std::function<bool()> is_paused;       // chooses the label of that item
    std::function<void()> paste_last;      // "Paste last transcript"
    std::function<void()> copy_last;       // "Copy last transcript"
    std::function<void()> quit;            // "Quit"
};

// Whether a desktop session is reachable at all (an X display that accepts
// connections, or a Wayland socket). Without one, Qt would abort.
bool desktop_session_available(std::string* reason = nullptr);

class BackgroundTray {
public:
    // Starts the icon and its event loop. Returns null, with the reason, when
    // the tray facility is missing or fails to start.
    static std::unique_ptr<BackgroundTray> create(TrayActions actions, std::string* error);
    ~BackgroundTray();  // stops and joins
    BackgroundTray(const BackgroundTray&) = delete;
    BackgroundTray& operator=(const BackgroundTray&) = delete;

    void set_state(const std::string& label);  // icon and tooltip
    void stop();                               // removes the icon, ends the loop

    // For tests and diagnostics: what the tray shows now (read on the tray thread).
    struct Snapshot {
        bool visible = false;
        std::string tooltip;
        unsigned centre_rgb = 0;          // 0xRRGGBB of the icon's centre pixel
        std::vector<std::string> menu;    // item texts, as re-evaluated when the menu opens
    };
    Snapshot snapshot();
    // Activates the menu item with this text (tests drive the menu this way).
    bool activate(const std::string& item_text);

    class Impl;

private:
    explicit BackgroundTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace loquanta::ui
