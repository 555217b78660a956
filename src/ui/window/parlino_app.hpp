#pragma once
// ParlinoApp: the application's one main window. It shows one view at a
// time, owns the EngineController (and through it the engine) and the tray,
// routes the controller's signals to the displayed view and the tray, hides
// to the tray on close and quits from the tray.

#include "core/config.hpp"
#include "platform/notification_center.hpp"
#include "platform/notifier.hpp"
#include "ui/window/engine_controller.hpp"
#include "ui/window/engine_port.hpp"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class QGridLayout;
class QTimer;

namespace loquanta::ui {

class DashboardView;
class GuiTray;
class PreviewOverlay;
class OnboardingServices;
class SettingsServices;
class SettingsView;

struct WindowOptions {
    EngineFactory engine_factory = make_dictation_engine;
    bool show_tray = true;
    // How long Quit waits for the engine's workers before leaving anyway.
    std::chrono::milliseconds quit_limit{2000};
    // What first-run onboarding scans, downloads and installs with; null: the real system.
    std::shared_ptr<OnboardingServices> onboarding_services;
    // What the settings view calls (probes, downloads, installs, reports); null: the product's.
    std::shared_ptr<SettingsServices> settings_services;
    // Where desktop notices go first; null: the desktop's notification service.
    platform::NotifierPtr notifier = platform::make_desktop_notifier();
};

class ParlinoApp : public QWidget {
public:
    explicit ParlinoApp(core::ConfigPtr cfg, WindowOptions options = {});
    ~ParlinoApp() override;

    EngineController& controller() { return *controller_; }
    GuiTray& tray() { return *tray_; }
    QWidget* current_view() const { return current_; }
    // The dashboard while it is the displayed view, else null.
    DashboardView* dashboard() const;
    // The settings view while it is the displayed view, else null.
    SettingsView* settings() const;
    QDialog* close_hint() const { return hint_; }
    // The live preview bar: created at the first preview run, kept until quit.
    PreviewOverlay* preview_overlay() const { return overlay_; }
    bool close_hint_shown() const { return hint_shown_; }

    void show_onboarding();
    void show_dashboard();
    void show_settings();
    void show_history();
    void show_file_transcriber();
    void open_trigger_picker();
    void restore();  // tray "Open"
    // Stops the engine (waiting at most the quit limit), the tray and the event loop.
    void quit();
    // After quit: whether every worker ended in time (else the process must leave at once).
    bool clean_exit() const { return clean_exit_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void set_view(QWidget* view, bool margins = false);
    void connect_controller();
    void show_close_hint();
    void preview_show();
    // The dashboard's and the tray's condition from the controller's phase.
    void show_condition();
    void paste_last_from_window();
    // Notes the window that has the focus while none of ours does: where a
    // dictation started from this window or the tray pastes.
    void track_foreign_focus();

    WindowOptions options_;
    std::shared_ptr<platform::NotificationCenter> notices_;
    EngineController* controller_;
    GuiTray* tray_;
    QWidget* content_;
    QGridLayout* content_grid_;
    QPointer<QWidget> current_;
    QPointer<DashboardView> dashboard_;
    QPointer<SettingsView> settings_;
    QPointer<QDialog> hint_;
    PreviewOverlay* overlay_ = nullptr;  // a child of this window
    bool hint_shown_ = false;
    QTimer* focus_tracker_ = nullptr;
    std::optional<std::uint64_t> last_foreign_focus_;
    bool quitting_ = false;
    bool clean_exit_ = true;
};

// Creates the application and the window and runs the event loop; returns
// the exit code. The process leaves at once when Quit found workers still busy.
int launch(int argc, char** argv, WindowOptions options = {});

}  // namespace loquanta::ui
