#include "ui/tray/gui_tray.hpp"

#include "core/constants.hpp"
#include "ui/icon/brand_icon.hpp"

#include <QAction>
#include <atomic>
#include <QPointer>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace loquanta::ui {

namespace {

QColor dot_colour(std::string_view label) {
    if (label == "recording") return QColor(239, 68, 68);
    if (label == "transcribing") return QColor(245, 158, 11);
    // Not ready to dictate: told apart from idle at a glance.
    if (label == "paused") return QColor(96, 165, 250);
    if (label == "not armed" || label == "load failed") return QColor(217, 70, 239);
    return QColor(120, 120, 120);
}

QString app_name() { return QString::fromUtf8(core::APP_DISPLAY_NAME.data(), core::APP_DISPLAY_NAME.size()); }

}  // namespace

QString tray_state_words(std::string_view label) {
    if (label == "not armed") return "trigger not armed";
    if (label == "loading") return QString::fromUtf8("loading the model\u2026");
    if (label == "load failed") return "the model failed to load";
    return QString::fromUtf8(label.data(), static_cast<int>(label.size()));
}

// The balloon: a notifier that any thread may call; the icon is touched on
// the UI thread only, and not at all once the tray is gone.
class GuiTray::Balloon : public platform::Notifier {
public:
    explicit Balloon(GuiTray* tray) : tray_(tray) {}
    bool show(const platform::Notice& notice) override {
        if (!shown_) return false;
        QPointer<GuiTray> tray = tray_;
        QMetaObject::invokeMethod(
            tray_, [tray, title = QString::fromStdString(notice.title), body = QString::fromStdString(notice.body)] {
                if (tray) tray->show_balloon(title, body);
            },
            Qt::QueuedConnection);
        return true;
    }
    std::atomic<bool> shown_{false};  // the icon sits in a tray host

private:
    QPointer<GuiTray> tray_;
};

unsigned tray_state_rgb(std::string_view label) { return dot_colour(label).rgb() & 0xFFFFFF; }

QImage make_tray_state_image(const QImage& base, std::string_view label) {
    QImage image;
    QRectF dot;
    if (!base.isNull()) {
        image = base.convertToFormat(QImage::Format_ARGB32);
        // Half the icon's width: trays show the icon at 16-24 px, where a
        // smaller dot shrinks to a few pixels and its colour can't be told.
        dot = QRectF(30, 30, 33, 33);
    } else {
        image = QImage(64, 64, QImage::Format_RGB32);
        image.fill(QColor(24, 29, 38));
        dot = QRectF(16, 16, 32, 32);
    }
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (!base.isNull()) {
        // A dark ring keeps the dot apart from the mark behind it.
        p.setPen(QPen(QColor(15, 20, 25), 3));
        dot.adjust(1.5, 1.5, -1.5, -1.5);
    } else {
        p.setPen(Qt::NoPen);
    }
    p.setBrush(dot_colour(label));
    p.drawEllipse(dot);
    return image;
}

GuiTray::GuiTray(Callbacks callbacks, QObject* parent) : QObject(parent), callbacks_(std::move(callbacks)) {
    base_ = make_icon_image(64);
    balloon_ = std::make_shared<Balloon>(this);
    for (const char* label : {"idle", "recording", "transcribing", "paused", "not armed", "loading", "load failed"})
        state_icons_[label] = QIcon(QPixmap::fromImage(make_tray_state_image(base_, label)));

    menu_ = new QMenu();
    menu_->setObjectName("tray_menu");
    QAction* open = menu_->addAction("Open Loquanta", this, [this] {
        if (callbacks_.open) callbacks_.open();
    });
    menu_->setDefaultAction(open);
    toggle_ = menu_->addAction("Pause dictation", this, [this] { on_toggle(); });
    dictate_ = menu_->addAction("Start dictation", this, [this] {
        if (callbacks_.dictate) callbacks_.dictate();
    });
    menu_->addSeparator();
    paste_last_ = menu_->addAction("Paste last transcript", this, [this] {
        if (callbacks_.paste_last) callbacks_.paste_last();
    });
    copy_last_ = menu_->addAction("Copy last transcript", this, [this] {
        if (callbacks_.copy_last) callbacks_.copy_last();
    });
    paste_last_->setEnabled(false);
    copy_last_->setEnabled(false);
    menu_->addSeparator();
    menu_->addAction("Quit", this, [this] {
        stop();
        if (callbacks_.quit) callbacks_.quit();
    });
    connect(menu_, &QMenu::aboutToShow, this, [this] { refresh_menu(); });

    icon_ = new QSystemTrayIcon(state_icons_["idle"], this);
    icon_->setObjectName("gui_tray");
    icon_->setToolTip(app_name());
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && callbacks_.open)
            callbacks_.open();
    });
    retry_.setInterval(2000);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (!stopped_ && !icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
        balloon_->shown_ = available();
    });
}

GuiTray::~GuiTray() {
    stop();
    delete menu_;
}

bool GuiTray::available() const {
    return !stopped_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void GuiTray::run() {
    if (stopped_) return;
    if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
    balloon_->shown_ = available();
    retry_.start();
}

void GuiTray::set_state(const std::string& label) {
    state_ = QString::fromStdString(label);
    refresh_icon();
    refresh_menu();
}

void GuiTray::set_condition(const std::string& condition) {
    condition_ = condition;
    refresh_icon();
}

void GuiTray::refresh_icon() {
    // A recording or a transcription shows as such; otherwise a condition
    // that keeps the user from dictating wins over plain idle.
    std::string shown = state_.toStdString();
    if (state_ != "recording" && state_ != "transcribing" && !condition_.empty()) shown = condition_;
    auto it = state_icons_.find(shown);
    if (it == state_icons_.end()) it = state_icons_.find("idle");
    icon_->setIcon(it->second);
    icon_->setToolTip(app_name() + ": " + tray_state_words(shown));
}

void GuiTray::set_has_transcript(bool has) {
    paste_last_->setEnabled(has);
    copy_last_->setEnabled(has);
}

platform::NotifierPtr GuiTray::balloon_notifier() { return balloon_; }

void GuiTray::show_balloon(const QString& title, const QString& body) {
    if (!stopped_ && icon_->isVisible()) icon_->showMessage(title, body, QSystemTrayIcon::Warning, 10000);
}

void GuiTray::set_paused(bool paused) {
    paused_ = paused;
    refresh_menu();
}

void GuiTray::stop() {
    stopped_ = true;
    if (balloon_) balloon_->shown_ = false;
    retry_.stop();
    if (icon_) icon_->hide();
}

QString GuiTray::tooltip() const { return icon_->toolTip(); }

void GuiTray::refresh_menu() {
    toggle_->setText(paused_ ? "Resume dictation" : "Pause dictation");
    dictate_->setText(state_ == "recording" ? "Stop dictation" : "Start dictation");
    dictate_->setEnabled(state_ != "transcribing");
}

void GuiTray::on_toggle() {
    paused_ = !paused_;
    if (callbacks_.toggle_pause) callbacks_.toggle_pause(paused_);
    refresh_menu();
}

std::vector<QString> GuiTray::menu_texts() const {
    std::vector<QString> out;
    for (QAction* a : menu_->actions())
        if (!a->isSeparator()) out.push_back(a->text());
    return out;
}

bool GuiTray::activate(const QString& text) {
    for (QAction* a : menu_->actions()) {
        if (a->text() == text) {
            a->trigger();
            return true;
        }
    }
    return false;
}

}  // namespace loquanta::ui
