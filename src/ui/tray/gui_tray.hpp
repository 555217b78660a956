#pragma once
// GuiTray: the window's tray icon. Its dot follows the engine state, its
// tooltip names the state, and its menu opens the window, pauses or resumes
// dictation and quits. It lives on the UI thread (Qt's tray icon must); when
// no tray host is running yet it keeps trying, so a panel that starts late
// still gets the icon.

#include "platform/notifier.hpp"

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace loquanta::ui {

// The tray's state images: the brand mark at 64 px with a dot in the state
// colour in its lower right corner; without a brand image, a dark square
// with a large dot.
QImage make_tray_state_image(const QImage& base, std::string_view label);
unsigned tray_state_rgb(std::string_view label);  // 0xRRGGBB of the dot
// The tooltip's words for an engine state label or a condition.
QString tray_state_words(std::string_view label);

class GuiTray : public QObject {
public:
    struct Callbacks {
        std::function<void()> open;
        std::function<void()> dictate;  // "Start dictation" / "Stop dictation"
        std::function<void(bool paused)> toggle_pause;
        std::function<void()> quit;
        std::function<void()> paste_last;  // "Paste last transcript"
        std::function<void()> copy_last;   // "Copy last transcript"
    };

    explicit GuiTray(Callbacks callbacks, QObject* parent = nullptr);
    ~GuiTray() override;

    // True while the icon sits in a tray host (a close request then hides the window).
    bool available() const;
    void run();  // shows the icon, retrying while no tray host exists
    void set_state(const std::string& label);
    void set_paused(bool paused);
    // What the tray shows while the engine is idle: "" (ready), "paused",
    // "not armed", "loading" or "load failed".
    void set_condition(const std::string& condition);
    // Whether there is a last transcript to paste or copy.
    void set_has_transcript(bool has);
    void stop();
    // Shows notices as the tray's balloon; it reports failure while the icon
    // is not in a tray host. Any thread may use it.
    platform::NotifierPtr balloon_notifier();

    bool paused() const { return paused_; }
    QString tooltip() const;
    QString state() const { return state_; }
    // The menu's item texts as they are shown now.
    std::vector<QString> menu_texts() const;
    // Triggers the item with this text, as a click would; false when absent.
    bool activate(const QString& text);
    QSystemTrayIcon* icon() const { return icon_; }

private:
    void refresh_menu();
    void on_toggle();
    void refresh_icon();
    void show_balloon(const QString& title, const QString& body);

    Callbacks callbacks_;
    QImage base_;
    std::map<std::string, QIcon, std::less<>> state_icons_;
    QMenu* menu_ = nullptr;
    QAction* toggle_ = nullptr;
    QAction* paste_last_ = nullptr;
    QAction* copy_last_ = nullptr;
    QAction* dictate_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
    QTimer retry_;
    bool paused_ = false;
    bool stopped_ = false;
    QString state_ = "idle";
    std::string condition_;
    class Balloon;
    std::shared_ptr<Balloon> balloon_;
};

}  // namespace loquanta::ui
