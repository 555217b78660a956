#include "ui/background_tray.hpp"

#include "core/logging.hpp"
#include "ui/state_icon.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <X11/Xlib.h>

#include <cstdlib>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace loquanta::ui {

bool desktop_session_available(std::string* reason) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        if (reason) *reason = "no X display (DISPLAY is not set)";
        return false;
    }
    // Qt aborts the process when it cannot connect: try first.
    Display* d = XOpenDisplay(display);
    if (d == nullptr) {
        if (reason) *reason = std::string("cannot connect to the X display ") + display;
        return false;
    }
    XCloseDisplay(d);
    return true;
}

class BackgroundTray::Impl {
public:
    explicit Impl(TrayActions actions) : actions_(std::move(actions)) {}

    ~Impl() { stop(); }

    bool start(std::string* error) {
        std::promise<std::string> ready;
        auto result = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        const std::string failure = result.get();
        if (!failure.empty()) {
            if (thread_.joinable()) thread_.join();
            if (error) *error = failure;
            return false;
        }
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (app_ != nullptr) {
                QMetaObject::invokeMethod(app_, [this] {
                    if (icon_) icon_->hide();
                    QApplication::quit();
                }, Qt::QueuedConnection);
            }
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (app_ != nullptr) QMetaObject::invokeMethod(app_, std::move(fn), Qt::QueuedConnection);
    }

    // Runs `fn` on the tray thread and waits for it (at most a few seconds,
    // so a loop that is ending can never hang the caller).
    void call(const std::function<void()>& fn) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            fn();
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        post([fn, done] {
            fn();
            done->set_value();
        });
        finished.wait_for(std::chrono::seconds(5));
    }

    void set_state(const std::string& label) {
        post([this, label] {
            label_ = label;
            icon_->setIcon(QIcon(QPixmap::fromImage(make_state_icon(label))));
            icon_->setToolTip(QString::fromStdString(state_tooltip(label)));
        });
    }

    Snapshot snapshot() {
        Snapshot s;
        call([&] {
            refresh_menu();
            s.visible = icon_->isVisible();
            s.tooltip = icon_->toolTip().toStdString();
            s.centre_rgb = make_state_icon(label_).pixel(32, 32) & 0xFFFFFF;
            for (QAction* a : menu_->actions())
                if (!a->isSeparator()) s.menu.push_back(a->text().toStdString());
        });
        return s;
    }

    bool activate(const std::string& text) {
        bool found = false;
        call([&] {
            refresh_menu();
            for (QAction* a : menu_->actions()) {
                if (a->text().toStdString() == text) {
                    found = true;
                    a->trigger();
                    break;
                }
            }
        });
        return found;
    }

private:
    void refresh_menu() {
        bool paused = false;
        try {
            paused = actions_.is_paused && actions_.is_paused();
        } catch (...) {
        }
        pause_->setText(paused ? "Resume" : "Pause");
        dictate_->setText(label_ == "recording" ? "Stop dictation" : "Start dictation");
        dictate_->setEnabled(label_ != "transcribing");
    }

    static void guarded(const std::function<void()>& fn, const char* what) {
        if (!fn) return;
        try {
            fn();
        } catch (...) {
            core::get_logger("parlino").exception("Tray action %s failed:", what);
        }
    }

    void run(std::promise<std::string>& ready) {
        core::set_thread_name("tray");
        static int argc = 1;
        static char arg0[] = "parlino-cli";
        static char* argv[] = {arg0, nullptr};
        std::string reason;
        if (!desktop_session_available(&reason)) {
            ready.set_value(reason);
            return;
        }
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QSystemTrayIcon icon;
        QMenu menu;
        menu.addAction("Open Loquanta", [this] { guarded(actions_.open, "open"); });
        menu.addAction(QString::fromUtf8("Check for updates\u2026"), [this] { guarded(actions_.check_updates, "update"); });
        pause_ = menu.addAction("Pause", [this] { guarded(actions_.toggle_pause, "pause"); });
        dictate_ = menu.addAction("Start dictation", [this] { guarded(actions_.dictate, "dictate"); });
        menu.addSeparator();
        menu.addAction("Paste last transcript", [this] { guarded(actions_.paste_last, "paste last"); });
        menu.addAction("Copy last transcript", [this] { guarded(actions_.copy_last, "copy last"); });
        menu.addSeparator();
        menu.addAction("Quit", [this] { guarded(actions_.quit, "quit"); });
        QObject::connect(&menu, &QMenu::aboutToShow, [this] { refresh_menu(); });
        icon.setContextMenu(&menu);
        icon.setIcon(QIcon(QPixmap::fromImage(make_state_icon("idle"))));
        icon.setToolTip(QString::fromStdString(state_tooltip("idle")));
        icon.show();
        // A tray host may appear after us (a panel that starts late): keep trying.
        QTimer retry;
        QObject::connect(&retry, &QTimer::timeout, [&icon] {
            if (!icon.isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) icon.show();
        });
        retry.start(2000);
        {
            std::lock_guard lock(mutex_);
            app_ = &app;
            icon_ = &icon;
            menu_ = &menu;
        }
        ready.set_value({});
        QApplication::exec();
        std::lock_guard lock(mutex_);
        app_ = nullptr;
        icon_ = nullptr;
        menu_ = nullptr;
        pause_ = nullptr;
        dictate_ = nullptr;
    }

    TrayActions actions_;
    std::thread thread_;
    std::mutex mutex_;  // guards app_ for posting from other threads
    QApplication* app_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* pause_ = nullptr;
    QAction* dictate_ = nullptr;
    std::string label_ = "idle";
};

std::unique_ptr<BackgroundTray> BackgroundTray::create(TrayActions actions, std::string* error) {
    auto impl = std::make_unique<Impl>(std::move(actions));
    if (!impl->start(error)) return nullptr;
    return std::unique_ptr<BackgroundTray>(new BackgroundTray(std::move(impl)));
}

BackgroundTray::BackgroundTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BackgroundTray::~BackgroundTray() = default;
void BackgroundTray::set_state(const std::string& label) { impl_->set_state(label); }
void BackgroundTray::stop() { impl_->stop(); }
BackgroundTray::Snapshot BackgroundTray::snapshot() { return impl_->snapshot(); }
bool BackgroundTray::activate(const std::string& item_text) { return impl_->activate(item_text); }

}  // namespace loquanta::ui
