#include "ui/tray/gui_tray.hpp"

#include "core/constants.hpp"
#include "ui/icon/brand_icon.hpp"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace loquanta::ui {

namespace {

QColor dot_colour(std::string_view label) {
    if (label == "recording") return QColor(239, 68, 68);
    if (label == "transcribing") return QColor(245, 158, 11);
    return QColor(120, 120, 120);
}

}  // namespace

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
    for (const char* label : {"idle", "recording", "transcribing"})
        state_icons_[label] = QIcon(QPixmap::fromImage(make_tray_state_image(base_, label)));

    menu_ = new QMenu();
    menu_->setObjectName("tray_menu");
    QAction* open = menu_->addAction("Open Loquanta", this, [this] {
        if (callbacks_.open) callbacks_.open();
    });
    menu_->setDefaultAction(open);
    toggle_ = menu_->addAction("Pause dictation", this, [this] { on_toggle(); });
    menu_->addAction("Quit", this, [this] {
        stop();
        if (callbacks_.quit) callbacks_.quit();
    });
    connect(menu_, &QMenu::aboutToShow, this, [this] { refresh_menu(); });

    icon_ = new QSystemTrayIcon(state_icons_["idle"], this);
    icon_->setObjectName("gui_tray");
    icon_->setToolTip(QString::fromUtf8(core::APP_DISPLAY_NAME.data(), core::APP_DISPLAY_NAME.size()));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && callbacks_.open)
            callbacks_.open();
    });
    retry_.setInterval(2000);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (!stopped_ && !icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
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
    retry_.start();
}

void GuiTray::set_state(const std::string& label) {
    auto it = state_icons_.find(label);
    if (it == state_icons_.end()) it = state_icons_.find("idle");
    icon_->setIcon(it->second);
    state_ = QString::fromStdString(label);
    icon_->setToolTip(QString::fromUtf8(core::APP_DISPLAY_NAME.data(), core::APP_DISPLAY_NAME.size()) + ": " +
                      state_);
}

void GuiTray::set_paused(bool paused) {
    paused_ = paused;
    refresh_menu();
}

void GuiTray::stop() {
    stopped_ = true;
    retry_.stop();
    if (icon_) icon_->hide();
}

QString GuiTray::tooltip() const { return icon_->toolTip(); }

void GuiTray::refresh_menu() { toggle_->setText(paused_ ? "Resume dictation" : "Pause dictation"); }

void GuiTray::on_toggle() {
    paused_ = !paused_;
    if (callbacks_.toggle_pause) callbacks_.toggle_pause(paused_);
    refresh_menu();
}

std::vector<QString> GuiTray::menu_texts() const {
    std::vector<QString> out;
    for (QAction* a : menu_->actions()) out.push_back(a->text());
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
