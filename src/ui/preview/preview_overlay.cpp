#include "ui/preview/preview_overlay.hpp"

#include "core/logging.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/card.hpp"
#include "util/pyformat.hpp"

#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <charconv>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace loquanta::ui {

namespace {

constexpr int REACHABLE_W = 80;  // of a pulled-back bar, this much stays on screen
constexpr int REACHABLE_H = 40;
constexpr int BOTTOM_GAP = 80;
constexpr int UNKNOWN_W = 560;
constexpr int UNKNOWN_H = 64;
constexpr int TEXT_WRAP = 520;

core::Logger overlay_log() { return core::get_logger("parlino.gui"); }

std::optional<int> parse_int(const QString& text) {
    const std::string s = text.trimmed().toStdString();
    int value = 0;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    if (begin != end && *begin == '+') ++begin;  // "+5" reads as 5
    if (begin == end) return std::nullopt;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Floor division, also for a bar wider than the screen.
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

}  // namespace

PreviewOverlay::PreviewOverlay(core::ConfigPtr cfg, int max_chars, QObject* parent)
    : QObject(parent), cfg_(std::move(cfg)), max_chars_(max_chars > 0 ? max_chars : PREVIEW_DEFAULT_MAX_CHARS) {
    if (!shows_without_focus(QGuiApplication::platformName())) {
        // A Wayland compositor gives every new window the keyboard focus
        // (Qt cannot ask for a window that never takes it, nor place or keep
        // one on top): the final paste would land in the bar. The run still
        // pastes its batch text, only without the bar.
        overlay_log().info("The live preview bar is not shown on Wayland: it would take the keyboard focus "
                           "from the application the text is meant for.");
        return;
    }
    try {
        build();
    } catch (...) {
        overlay_log().debug("overlay build failed");
        destroy();
    }
}

PreviewOverlay::~PreviewOverlay() { destroy(); }

void PreviewOverlay::build() {
    // A tool window that does not accept the focus: no taskbar entry, and
    // neither showing it nor clicking it takes the focus from the
    // application the text is meant for.
    auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                            Qt::WindowDoesNotAcceptFocus);
    window_ = window;
    window->setObjectName("preview_overlay");
    window->setWindowTitle("Loquanta live preview");
    window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->setAttribute(Qt::WA_StyledBackground, true);
    window->setFocusPolicy(Qt::NoFocus);
    window->setStyleSheet(QString("QWidget#preview_overlay { background: %1; }").arg(theme::BG));
    window->setWindowOpacity(0.96);
    window->setCursor(Qt::SizeAllCursor);

    auto* outer = new QGridLayout(window);
    outer->setContentsMargins(2, 2, 2, 2);
    auto* card = new Card(window);
    card->setObjectName("preview_card");
    outer->addWidget(card, 0, 0);
    QGridLayout* row = card->grid();
    row->setColumnStretch(2, 1);

    auto* dot = new QLabel(QString::fromUtf8("\u25CF"), card);
    dot->setObjectName("preview_dot");
    dot->setFont(theme::font("body_bold"));
    dot->setStyleSheet(QString("color: %1; background: transparent; border: none;").arg(theme::DANGER));
    dot->setContentsMargins(16, 12, 4, 12);
    row->addWidget(dot, 0, 0);

    auto* live = new QLabel("Live", card);
    live->setObjectName("preview_live");
    live->setFont(theme::font("small_bold"));
    live->setStyleSheet(QString("color: %1; background: transparent; border: none;").arg(theme::TEXT_MUTED));
    live->setContentsMargins(0, 12, 10, 12);
    row->addWidget(live, 0, 1);

    auto* label = new QLabel(QString::fromUtf8(PREVIEW_PLACEHOLDER), card);
    label_ = label;
    label->setObjectName("preview_text");
    label->setFont(theme::font("body"));
    label->setStyleSheet(QString("color: %1; background: transparent; border: none;").arg(theme::TEXT));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(0, 12, 16, 12);
    label->setFixedWidth(TEXT_WRAP + 16);  // a steady width: the bar does not jump as words arrive
    row->addWidget(label, 0, 2, Qt::AlignLeft);

    // Press, drag and release anywhere on the bar moves it.
    for (QObject* o : {static_cast<QObject*>(window), static_cast<QObject*>(card), static_cast<QObject*>(dot),
                       static_cast<QObject*>(live), static_cast<QObject*>(label)})
        o->installEventFilter(this);
    window->adjustSize();
}

void PreviewOverlay::show() {
    if (!window_) return;
    try {
        label_->setText(QString::fromUtf8(PREVIEW_PLACEHOLDER));
        fit();
        _reposition();  // before mapping, so the bar appears where it belongs
        window_->show();
        _apply_noactivate();
        window_->raise();  // raising a window does not activate it
        _reposition();
    } catch (...) {
        overlay_log().debug("overlay show failed");
    }
}

void PreviewOverlay::set_text(const QString& text) {
    if (!window_) return;
    try {
        label_->setText(shown_text(text, max_chars_));
        fit();
    } catch (...) {
        overlay_log().debug("overlay set_text failed");
    }
}

void PreviewOverlay::fit() {
    // The label's new height reaches the window's layout only with the next
    // round of layout requests; tell every level now, so a text that wraps
    // to more lines grows the bar at once (and a shorter one shrinks it)
    // instead of being clipped. The top-left corner stays where it is.
    for (QWidget* w = label_; w && w != window_; w = w->parentWidget()) w->updateGeometry();
    if (QLayout* layout = window_->layout()) layout->activate();
    window_->adjustSize();
}

void PreviewOverlay::hide() {
    if (!window_) return;
    try {
        drag_offset_.reset();
        window_->hide();
    } catch (...) {
        overlay_log().debug("overlay hide failed");
    }
}

void PreviewOverlay::destroy() {
    try {
        drag_offset_.reset();
        delete window_.data();  // the label goes with it
        window_ = nullptr;
        label_ = nullptr;
    } catch (...) {
        overlay_log().debug("overlay destroy failed");
    }
}

bool PreviewOverlay::shows_without_focus(const QString& platform) {
    return !platform.startsWith("wayland", Qt::CaseInsensitive);
}

QString PreviewOverlay::shown_text(const QString& text, int max_chars) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QString::fromUtf8(PREVIEW_PLACEHOLDER);
    if (max_chars <= 0) return trimmed;
    // Characters are code points: a surrogate pair is one character.
    const QList<uint> points = trimmed.toUcs4();
    if (points.size() <= max_chars) return trimmed;
    const qsizetype keep = max_chars - 1;
    const QList<uint> tail = points.mid(points.size() - keep);
    return QString::fromUtf8("\u2026") + QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.constData()), tail.size());
}

std::optional<std::pair<int, int>> PreviewOverlay::_parse_pos(const std::string& value) {
    const QString text = QString::fromStdString(value);
    const qsizetype comma = text.indexOf(',');
    if (comma < 0) return std::nullopt;
    auto x = parse_int(text.left(comma));
    auto y = parse_int(text.mid(comma + 1));
    if (!x || !y) return std::nullopt;
    return std::make_pair(*x, *y);
}

QPoint PreviewOverlay::placement(const QRect& screen, QSize bar, const std::optional<std::pair<int, int>>& saved) {
    const int w = bar.width() > 0 ? bar.width() : UNKNOWN_W;
    const int h = bar.height() > 0 ? bar.height() : UNKNOWN_H;
    int x, y;
    if (saved) {
        x = std::max(0, std::min(saved->first - screen.left(), screen.width() - REACHABLE_W));
        y = std::max(0, std::min(saved->second - screen.top(), screen.height() - REACHABLE_H));
    } else {
        x = floor_half(screen.width() - w);
        y = screen.height() - h - BOTTOM_GAP;
    }
    return {screen.left() + std::max(0, x), screen.top() + std::max(0, y)};
}

void PreviewOverlay::_apply_noactivate() {
    if (!window_) return;
#ifdef Q_OS_WIN
    // Showing a window may reset its extended styles: set them again each time.
    try {
        auto hwnd = reinterpret_cast<HWND>(window_->winId());
        LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
        SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
    } catch (...) {
        overlay_log().debug("_apply_noactivate failed");
    }
#endif
}

void PreviewOverlay::_reposition() {
    if (!window_) return;
    try {
        window_->adjustSize();
        QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        std::optional<std::pair<int, int>> saved;
        if (cfg_) saved = _parse_pos(cfg_->get_string("preview_pos"));
        window_->move(placement(screen->geometry(), window_->size(), saved));
    } catch (...) {
        overlay_log().debug("overlay reposition failed");
    }
}

void PreviewOverlay::save_pos() {
    if (!window_ || !cfg_) return;
    try {
        const QPoint p = window_->pos();
        cfg_->set("preview_pos", util::pyformat("%d,%d", p.x(), p.y()));
        core::save_config_keys(*cfg_, {"preview_pos"});
    } catch (...) {
        overlay_log().debug("overlay save_pos failed");
    }
}

bool PreviewOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (!window_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton) break;
            drag_offset_ = e->globalPosition().toPoint() - window_->pos();
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (!drag_offset_) break;
            window_->move(e->globalPosition().toPoint() - *drag_offset_);
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton || !drag_offset_) break;
            drag_offset_.reset();
            save_pos();
            return true;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace loquanta::ui
