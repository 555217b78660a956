#include "ui/window/parlino_app.hpp"

#include "platform/factory.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "ui/file_transcriber/file_transcriber_view.hpp"
#include "ui/history/history_view.hpp"
#include "ui/icon/brand_icon.hpp"
#include "ui/preview/preview_overlay.hpp"
#include "ui/onboarding/onboarding_view.hpp"
#include "ui/settings/settings_services.hpp"
#include "ui/settings/settings_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/tray/gui_tray.hpp"
#include "ui/trigger_picker/trigger_picker.hpp"
#include "ui/views/dashboard_view.hpp"
#include "ui/views/placeholder_view.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/window/window_instance.hpp"
#include "util/pyformat.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <iostream>

#include <cstdio>
#include <cstdlib>

namespace loquanta::ui {

namespace {

QString app_name() { return QString::fromUtf8(core::APP_DISPLAY_NAME.data(), core::APP_DISPLAY_NAME.size()); }

QIcon window_icon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(make_icon_image(size)));
    return icon;
}

}  // namespace

ParlinoApp::ParlinoApp(core::ConfigPtr cfg, WindowOptions options)
    : QWidget(nullptr), options_(std::move(options)) {
    setObjectName("main_window");
    setWindowTitle(app_name());
    resize(960, 640);
    setMinimumSize(840, 600);
    setWindowIcon(window_icon());
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString("QWidget#main_window { background: %1; }").arg(theme::BG));

    notices_ = std::make_shared<platform::NotificationCenter>(cfg, options_.notifier);
    controller_ = new EngineController(std::move(cfg), options_.engine_factory, this, notices_);
    auto* outer = new QGridLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new QWidget(this);
    content_->setObjectName("content");
    outer->addWidget(content_, 0, 0);
    content_grid_ = new QGridLayout(content_);
    content_grid_->setContentsMargins(0, 0, 0, 0);
    content_grid_->setRowStretch(0, 1);
    content_grid_->setColumnStretch(0, 1);

    GuiTray::Callbacks tray_callbacks;
    tray_callbacks.open = [this] { controller_->schedule([this] { restore(); }); };
    tray_callbacks.dictate = [this] {
        controller_->schedule([this] {
            // The tray's menu leaves the focus where it was, unless that is this window.
            track_foreign_focus();
            controller_->dictate(last_foreign_focus_);
        });
    };
    tray_callbacks.toggle_pause = [this](bool paused) { controller_->schedule([this, paused] { controller_->set_paused(paused); }); };
    tray_callbacks.quit = [this] { controller_->schedule([this] { quit(); }); };
    // From the tray the menu closes and the focus returns to the user's window.
    tray_callbacks.paste_last = [this] {
        controller_->schedule([this] { controller_->paste_last_transcript(std::chrono::milliseconds(250)); });
    };
    tray_callbacks.copy_last = [this] { controller_->schedule([this] { controller_->copy_last_transcript(); }); };
    tray_ = new GuiTray(std::move(tray_callbacks), this);
    if (options_.show_tray) tray_->run();
    notices_->set_fallback(tray_->balloon_notifier());

    focus_tracker_ = new QTimer(this);
    focus_tracker_->setInterval(1000);
    connect(focus_tracker_, &QTimer::timeout, this, [this] { track_foreign_focus(); });
    focus_tracker_->start();

    connect_controller();
    if (!controller_->cfg()->get_bool("first_run_done")) show_onboarding();
    else show_dashboard();
}

ParlinoApp::~ParlinoApp() {
    notices_->set_fallback(nullptr);  // the tray goes with this window
    if (!quitting_) {
        tray_->stop();
        controller_->shutdown(std::chrono::milliseconds(0));
    }
}

DashboardView* ParlinoApp::dashboard() const {
    return current_ && current_ == dashboard_ ? dashboard_.data() : nullptr;
}

SettingsView* ParlinoApp::settings() const {
    return current_ && current_ == settings_ ? settings_.data() : nullptr;
}

void ParlinoApp::connect_controller() {
    EngineController* c = controller_;
    connect(c, &EngineController::state_changed, this, [this](const QString& label) {
        if (auto* d = dashboard()) d->set_state(label);
        tray_->set_state(label.toStdString());
    });
    connect(c, &EngineController::transcript, this, [this](const QString& text) {
        if (auto* d = dashboard()) d->set_transcript(text);
        tray_->set_has_transcript(!text.isEmpty());
    });
    connect(c, &EngineController::status_line, this, [this](const QString& words) {
        if (auto* d = dashboard()) d->set_log(words);
    });
    connect(c, &EngineController::level, this, [this](double value) {
        if (auto* d = dashboard()) d->set_level(value);
    });
    connect(c, &EngineController::model_info, this, [this](const engine::ModelInfo& info) {
        if (auto* d = dashboard()) {
            d->set_model_info(info);
            d->set_state("idle");
        }
    });
    connect(c, &EngineController::started, this, [this](bool) { show_condition(); });
    connect(c, &EngineController::armed_changed, this, [this](bool armed) {
        if (auto* d = dashboard()) d->set_armed(armed);
        tray_->set_paused(!armed);
        show_condition();
    });
    connect(c, &EngineController::load_failed, this, [this](const QString&) {
        if (auto* d = dashboard()) d->set_state("idle");
        tray_->set_state("idle");
        show_condition();
    });
    connect(c, &EngineController::switched, this, [this](const engine::ModelInfo& info, bool armed) {
        if (auto* d = dashboard()) {
            d->set_model_info(info);
            d->set_armed(armed);
        }
        show_condition();
    });
    connect(c, &EngineController::preview_show, this, [this] { preview_show(); });
    connect(c, &EngineController::preview_text, this, [this](const QString& text) {
        if (overlay_) overlay_->set_text(text);
    });
    connect(c, &EngineController::preview_hide, this, [this] {
        if (overlay_) overlay_->hide();
    });
}

void ParlinoApp::show_condition() {
    using Phase = EngineController::Phase;
    const auto& shown = controller_->shown();
    DashboardCondition condition = DashboardCondition::Ready;
    std::string tray_condition;
    switch (controller_->phase()) {
        case Phase::NoEngine:
        case Phase::Loading:
        case Phase::Switching:
            condition = DashboardCondition::Loading;
            tray_condition = "loading";
            break;
        case Phase::LoadFailed:
            condition = DashboardCondition::LoadFailed;
            tray_condition = "load failed";
            break;
        case Phase::ReadyPaused:
            condition = shown.not_armed ? DashboardCondition::NotArmed : DashboardCondition::Paused;
            tray_condition = shown.not_armed ? "not armed" : "paused";
            break;
        case Phase::ReadyArmed:
            break;
    }
    // Before onboarding finished no engine exists and none is loading.
    if (controller_->phase() == Phase::NoEngine && !dashboard()) tray_condition.clear();
    if (auto* d = dashboard())
        d->set_condition(condition, condition == DashboardCondition::NotArmed ? shown.not_armed_fix : shown.load_error);
    tray_->set_condition(tray_condition);
}

void ParlinoApp::paste_last_from_window() {
    // The window has the focus: step aside so the paste reaches the window
    // the user worked in before, then paste.
    showMinimized();
    controller_->paste_last_transcript(std::chrono::milliseconds(400));
}

void ParlinoApp::preview_show() {
    // The maximum is read once: a later change applies at the next start.
    if (!overlay_)
        overlay_ = new PreviewOverlay(controller_->cfg(),
                                      static_cast<int>(controller_->cfg()->get_int("preview_max_chars",
                                                                                   PREVIEW_DEFAULT_MAX_CHARS)),
                                      this);
    overlay_->show();
}

void ParlinoApp::set_view(QWidget* view, bool margins) {
    if (current_) {
        current_->hide();
        current_->deleteLater();  // it may be the one whose button brought us here
    }
    content_grid_->setContentsMargins(margins ? 16 : 0, margins ? 12 : 0, margins ? 16 : 0, margins ? 12 : 0);
    content_grid_->addWidget(view, 0, 0);
    current_ = view;
    view->show();
}

void ParlinoApp::show_onboarding() {
    if (!options_.onboarding_services) options_.onboarding_services = make_onboarding_services();
    // Its workers run on the controller's task runner, so Quit's deadline covers a download in flight.
    auto* view = new OnboardingView(content_, controller_->cfg(), options_.onboarding_services, controller_->tasks(),
                                    [this](const std::string&, bool) {
                                        controller_->replace_config(core::load_config());
                                        show_dashboard();
                                    });
    view->set_notify([notices = notices_](const platform::Notice& notice) { notices->post(notice); });
    set_view(view, true);
}

void ParlinoApp::show_dashboard() {
    DashboardActions actions;
    actions.show_file_transcriber = [this] { show_file_transcriber(); };
    actions.show_history = [this] { show_history(); };
    actions.show_settings = [this] { show_settings(); };
    actions.toggle_dictation = [this] { controller_->toggle_dictation(); };
    actions.open_trigger_picker = [this] { open_trigger_picker(); };
    actions.retry_load = [this] {
        controller_->ensure_engine_started();
        show_condition();
    };
    actions.paste_last = [this] { paste_last_from_window(); };
    actions.copy_last = [this] { controller_->copy_last_transcript(); };
    // The click moved the focus to this window: the text goes where it was before.
    actions.dictate = [this] { controller_->dictate(last_foreign_focus_); };
    auto* view = new DashboardView(content_, std::move(actions));
    dashboard_ = view;
    set_view(view);
    view->set_trigger(controller_->cfg()->get_string("trigger"));
    view->set_armed(controller_->armed());
    // What the dashboard showed before it was left: the last transcript and
    // status line live in the controller, not in the view.
    const auto& shown = controller_->shown();
    if (shown.transcript) view->set_transcript(*shown.transcript);
    auto engine = controller_->engine();
    if (controller_->model_loaded() && engine) {
        view->set_model_info(engine->current_model_info());
        view->set_state(shown.state);
        view->set_log(shown.status);
    } else {
        view->set_state("idle");
        view->set_log(QString::fromUtf8("Loading the speech model\u2026"));
        controller_->ensure_engine_started();
    }
    show_condition();
}

void ParlinoApp::show_settings() {
    if (!options_.settings_services) options_.settings_services = make_settings_services();
    EngineController* c = controller_;
    SettingsActions actions;
    actions.show_dashboard = [this] { show_dashboard(); };
    actions.show_history = [this] { show_history(); };
    actions.show_settings = [this] { show_settings(); };
    actions.open_trigger_picker = [this] { open_trigger_picker(); };
    actions.apply_mode_change = [c](const std::string& mode) { c->apply_mode_change(mode); };
    actions.apply_behavior_change = [c](const std::string& key, bool value) { c->apply_behavior_change(key, value); };
    actions.on_learned = [c] { c->on_learned(); };
    actions.on_snippets_changed = [c] { c->on_snippets_changed(); };
    actions.reload_modes = [c] { c->reload_modes(); };
    actions.switch_active_model = [c](const std::string& model_id, SettingsActions::SwitchDone done) {
        c->switch_active_model(model_id, std::move(done));
    };
    actions.notify = [notices = notices_](const platform::Notice& notice) { notices->post(notice); };
    auto* view = new SettingsView(content_, c->cfg(), options_.settings_services, c->tasks(), std::move(actions));
    settings_ = view;
    set_view(view);
}

void ParlinoApp::show_history() {
    set_view(new HistoryView(content_, [this] { show_dashboard(); }, [this] { controller_->on_learned(); }));
}

void ParlinoApp::show_file_transcriber() {
    set_view(new FileTranscriberView(content_, *controller_, [this] { show_dashboard(); }));
    controller_->ensure_engine_started();
}

void ParlinoApp::open_trigger_picker() {
    if (auto* open = findChild<TriggerPicker*>("trigger_picker", Qt::FindDirectChildrenOnly); open && open->isVisible()) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto* picker = new TriggerPicker(this, controller_->cfg()->get_string("trigger"),
                                     [this](const std::string& trigger) { return controller_->apply_trigger(trigger); });
    core::ConfigPtr cfg = controller_->cfg();
    picker->offer_hold_choice(cfg->get_string("trigger_hold", "command"), [cfg](const std::string& value) {
        cfg->set("trigger_hold", value);
        core::save_config_keys(*cfg, {"trigger_hold"});
    });
    picker->setAttribute(Qt::WA_DeleteOnClose);
    connect(picker, &QDialog::finished, this, [this, picker] {
        const auto saved = picker->saved_trigger();
        if (!saved) return;
        controller_->cfg()->set("trigger", *saved);
        if (auto* d = dashboard()) d->set_trigger(*saved);
        if (auto* s = settings()) s->refresh_trigger();
    });
    picker->show();  // application-modal: the picker holds the input until it closes
}

void ParlinoApp::track_foreign_focus() {
    if (QApplication::activeWindow() != nullptr) return;  // one of ours has the focus
    try {
        const auto focused = platform::current_backend()->focused_window();
        if (focused && *focused != static_cast<std::uint64_t>(winId())) last_foreign_focus_ = focused;
    } catch (...) {
    }
}

void ParlinoApp::restore() {
    showNormal();
    raise();
    activateWindow();
}

void ParlinoApp::closeEvent(QCloseEvent* event) {
    if (quitting_ || !tray_->available()) {
        event->accept();
        if (!quitting_) QTimer::singleShot(0, this, [this] { quit(); });
        return;
    }
    event->ignore();
    if (!hint_shown_) show_close_hint();
    hide();
}

void ParlinoApp::show_close_hint() {
    hint_shown_ = true;
    auto* hint = new QDialog(nullptr, Qt::Dialog);
    hint->setObjectName("close_hint");
    hint->setAttribute(Qt::WA_DeleteOnClose);
    hint->setWindowTitle(app_name());
    hint->setFixedSize(400, 180);
    hint->setStyleSheet(QString("QDialog#close_hint { background: %1; }").arg(theme::BG));
    auto* column = new QVBoxLayout(hint);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(0);
    auto* heading = new QLabel("Still running in the tray", hint);
    heading->setFont(theme::font("h2"));
    heading->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    column->addWidget(heading);
    column->addSpacing(6);
    column->addWidget(hint_label(hint,
                                 "Loquanta keeps listening in the system tray so you can dictate anytime. Right-click "
                                 "the tray icon to pause or quit.",
                                 theme::TEXT_MUTED, 350));
    column->addStretch(1);
    auto* ok = accent_button(hint, "Got it", [hint] { hint->close(); });
    ok->setObjectName("got_it_button");
    ok->setFixedWidth(110);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(ok);
    column->addLayout(row);
    hint_ = hint;
    // Centred over the main window, once it has a size on screen.
    const QRect main = frameGeometry();
    hint->move(std::max(0, main.x() + (main.width() - 400) / 2), std::max(0, main.y() + (main.height() - 180) / 2));
    hint->show();
}

void ParlinoApp::quit() {
    if (quitting_) return;
    quitting_ = true;
    tray_->stop();
    hide();
    if (hint_) hint_->close();
    if (overlay_) overlay_->destroy();
    clean_exit_ = controller_->shutdown(options_.quit_limit);
    if (!clean_exit_)
        core::get_logger("parlino.gui").warning("Quit while the engine was still busy; leaving without waiting for it.");
    QCoreApplication::quit();
}

int launch(int argc, char** argv, WindowOptions options) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(app_name());
    QApplication::setQuitOnLastWindowClosed(false);
    std::string already;
    const auto instance = WindowInstance::claim(&already);
    if (!instance) {
        core::get_logger("parlino.gui").info("%s", already);
        std::cout << already << std::endl;
        return 0;
    }
    theme::apply_theme(app);
    core::ConfigPtr cfg = core::load_config();
    auto* window = new ParlinoApp(cfg, std::move(options));
    instance->on_raise([window] { window->restore(); });
    window->show();
    QApplication::exec();
    if (!window->clean_exit()) {
        // A recognition or a model load is still running and cannot be
        // interrupted: the configuration is saved with every change and the
        // log is written line by line, so flush what is buffered and leave.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    delete window;
    return 0;
}

}  // namespace loquanta::ui
