#pragma once
// PreviewOverlay: the small floating bar that shows the words of a live
// preview run as they form. It sits above every window and never takes the
// keyboard focus, so the final paste lands in the application the user was
// typing into. The user may drag it anywhere; where it was dropped is saved
// as "x,y" in `preview_pos` and used from then on.
//
// On native Wayland the bar is not built (every operation does nothing):
// the compositor would give it the focus.
//
// UI thread only. Every operation swallows its own failures (logged at
// debug level): the bar is a convenience and must never break dictation.

#include "core/config.hpp"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <optional>
#include <string>
#include <utility>

class QLabel;
class QWidget;

namespace loquanta::ui {

inline constexpr int PREVIEW_DEFAULT_MAX_CHARS = 120;
inline constexpr const char* PREVIEW_PLACEHOLDER = "Listening\u2026";

class PreviewOverlay : public QObject {
public:
    // `max_chars` of zero or less means 120. `cfg` holds `preview_pos`; a
    // null configuration places the bar by default and saves nothing.
    PreviewOverlay(core::ConfigPtr cfg, int max_chars, QObject* parent = nullptr);
    ~PreviewOverlay() override;

    // Placeholder text, visible without activation, on top, placed.
    void show();
    // Shows the text trimmed, cut to its last characters ("…" first).
    void set_text(const QString& text);
    // Hides the bar, keeping it for the next run.
    void hide();
    // Tears the bar down (application exit); later calls do nothing.
    void destroy();

    int max_chars() const { return max_chars_; }
    // The bar's window and its text label (null once destroyed or when building failed).
    QWidget* window() const { return window_; }
    QLabel* label() const { return label_; }

    // Whether a bar on this Qt platform can be shown without taking the
    // keyboard focus (not on native Wayland: there the bar is never built).
    static bool shows_without_focus(const QString& platform);
    // The shown form of a text: trimmed, the placeholder when empty, and
    // "…" plus the last max_chars - 1 characters (code points) when longer.
    static QString shown_text(const QString& text, int max_chars);
    // "x,y" (parts trimmed, split at the first comma) as two integers.
    static std::optional<std::pair<int, int>> _parse_pos(const std::string& value);
    // Where the bar goes on a screen of the given geometry: a saved position
    // pulled back so that 80 by 40 pixels stay on screen, else centred 80
    // pixels above the bottom edge.
    static QPoint placement(const QRect& screen, QSize bar, const std::optional<std::pair<int, int>>& saved);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void fit();  // the window's size for the label's current text
    void _apply_noactivate();
    void _reposition();
    void save_pos();

    core::ConfigPtr cfg_;
    int max_chars_;
    QPointer<QWidget> window_;
    QPointer<QLabel> label_;
    std::optional<QPoint> drag_offset_;
};

}  // namespace loquanta::ui
