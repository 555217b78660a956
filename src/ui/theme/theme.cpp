#include "ui/theme/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <map>
#include <mutex>
#include <string>

namespace loquanta::ui::theme {

namespace {

struct Role {
    std::string_view name;
    int pixels;
    bool bold;
    bool mono;
};

constexpr Role kRoles[] = {
    {"huge", 40, true, false},  {"title", 26, true, false}, {"h1", 22, true, false},
    {"h2", 17, true, false},    {"h3", 14, true, false},    {"body", 13, false, false},
    {"body_bold", 13, true, false}, {"small", 11, false, false}, {"small_bold", 11, true, false},
    {"mono", 12, false, true},
};

QFont build_font(const Role& role) {
    QFont f;
    // Segoe UI and Consolas where they exist; elsewhere the first family the
    // system has (install-deps brings DejaVu, and Symbola for the symbols).
    if (role.mono) f.setFamilies({"Consolas", "DejaVu Sans Mono", "Monospace"});
    else f.setFamilies({"Segoe UI", "DejaVu Sans", "Sans Serif", "Symbola"});
    // Sizes are pixels; Qt scales them with the display's device pixel ratio.
    f.setPixelSize(role.pixels);
    f.setBold(role.bold);
    return f;
}

}  // namespace

const QFont& font(std::string_view role) {
    static std::mutex mutex;
    static std::map<std::string, QFont, std::less<>> cache;
    std::lock_guard lock(mutex);
    const Role* found = &kRoles[5];  // body
    for (const Role& r : kRoles)
        if (r.name == role) found = &r;
    auto it = cache.find(found->name);
    if (it == cache.end()) it = cache.emplace(std::string(found->name), build_font(*found)).first;
    return it->second;
}

QString style_sheet() {
    const QString rs = QString::number(RADIUS_SM);
    QString s;
    auto add = [&s](const QString& rule) { s += rule + "\n"; };
    add(QString("QWidget#content, QDialog, QMainWindow { background: %1; }").arg(BG));
    add(QString("QLabel { color: %1; background: transparent; }").arg(TEXT));
    add(QString("QFrame[kind=\"card\"] { background: %1; border: 1px solid %2; border-radius: %3px; }")
            .arg(SURFACE, BORDER, QString::number(RADIUS)));
    // No height here: the button factories set each kind's default height as
    // a fixed height that callers may replace. A button whose width is too
    // small for label and padding is marked "tight" and loses most padding.
    auto button = [&](const char* kind, const char* fill, const char* hover, const char* text, const QString& border,
                      const QString& disabled) {
        add(QString("QPushButton[kind=\"%1\"] { background: %2; color: %3; border: %4; border-radius: %5px;"
                    " padding: 0 12px; }")
                .arg(kind, fill, text, border, rs));
        add(QString("QPushButton[kind=\"%1\"][tight=\"true\"] { padding: 0 2px; }").arg(kind));
        add(QString("QPushButton[kind=\"%1\"]:hover { background: %2; }").arg(kind, hover));
        add(QString("QPushButton[kind=\"%1\"]:disabled { %2 }").arg(kind, disabled));
    };
    // A disabled button gives up its fill and colour, so it never looks pressable.
    const QString flat_disabled = QString("background: %1; color: %2; border: 1px solid %3;").arg(SURFACE_2, TEXT_FAINT, BORDER);
    const QString border = QString("1px solid %1").arg(BORDER);
    button("accent", ACCENT, ACCENT_DARK, ON_ACCENT, "none", flat_disabled);
    button("warn", WARN, WARN_HOVER, ON_WARN, "none", flat_disabled);
    button("secondary", SURFACE_2, SURFACE_3, TEXT, border, flat_disabled);
    button("ghost", "transparent", SURFACE_2, TEXT_MUTED, "none", QString("background: transparent; color: %1;").arg(TEXT_FAINT));
    button("danger", "transparent", DANGER_HOVER, DANGER, QString("1px solid %1").arg(DANGER_BORDER),
           QString("background: transparent; color: %1; border: 1px solid %2;").arg(TEXT_FAINT, BORDER));
    add(QString("QPlainTextEdit[kind=\"textbox\"], QTextEdit[kind=\"textbox\"] { background: %1; color: %2;"
                " border: 1px solid %3; border-radius: %4px; padding: 6px; }")
            .arg(SURFACE_2, TEXT, BORDER, rs));
    // The toolkit's own controls, drawn from the palette instead of the
    // platform's light greys.
    add(QString("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
                "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }"
                "QScrollBar::handle { background: %1; border-radius: 4px; }"
                "QScrollBar::handle:vertical { min-height: 24px; margin: 0 2px; }"
                "QScrollBar::handle:horizontal { min-width: 24px; margin: 2px 0; }"
                "QScrollBar::handle:hover { background: %2; }"
                "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
                "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
            .arg(SURFACE_3, TEXT_FAINT));
    add(QString("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
                " padding: 4px 10px; min-height: 24px; }"
                "QComboBox:hover, QComboBox:focus { border-color: %5; }"
                "QComboBox:disabled { color: %6; }"
                "QComboBox::drop-down { border: none; width: 26px; }"
                "QComboBox::down-arrow { image: url(:/loquanta/down-arrow.png); width: 10px; height: 6px; }"
                "QComboBox QAbstractItemView { background: %7; color: %2; border: 1px solid %3;"
                " selection-background-color: %8; selection-color: %2; outline: none; }")
            .arg(SURFACE_2, TEXT, BORDER, rs, ACCENT_DARK, TEXT_FAINT).arg(SURFACE, SURFACE_3));
    add(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; padding: 6px 8px; }"
                "QLineEdit:focus { border-color: %5; }")
            .arg(SURFACE_2, TEXT, BORDER, rs, ACCENT_DARK));
    for (const char* control : {"QCheckBox", "QRadioButton"}) {
        const bool radio = QString(control) == "QRadioButton";
        add(QString("%1 { color: %2; spacing: 8px; background: transparent; }"
                    "%1:disabled { color: %3; }"
                    "%1::indicator { width: 14px; height: 14px; border-radius: %4px; border: 2px solid %5;"
                    " background: %6; }"
                    "%1::indicator:hover { border-color: %7; }"
                    "%1::indicator:checked { background: %8; border-color: %8; }"
                    "%1::indicator:checked:hover { background: %7; border-color: %7; }")
                .arg(control, TEXT, TEXT_FAINT, radio ? "9" : "4", TEXT_FAINT, SURFACE_2, ACCENT_DARK, ACCENT));
    }
    add(QString("QToolTip { background: %1; color: %2; border: 1px solid %3; }").arg(SURFACE_2, TEXT, BORDER));
    add(QString("QMenu { background: %1; color: %2; border: 1px solid %3; }").arg(SURFACE, TEXT, BORDER));
    // The tray's balloon paints its own pale background: its labels keep dark text.
    add("QBalloonTip QLabel { color: #1f2328; }");
    add(QString("QMenu::item:selected { background: %1; }").arg(SURFACE_3));
    return s;
}

void apply_theme(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
    QPalette p;
    p.setColor(QPalette::Window, QColor(BG));
    p.setColor(QPalette::WindowText, QColor(TEXT));
    p.setColor(QPalette::Base, QColor(SURFACE_2));
    p.setColor(QPalette::AlternateBase, QColor(SURFACE));
    p.setColor(QPalette::Text, QColor(TEXT));
    p.setColor(QPalette::PlaceholderText, QColor(TEXT_FAINT));
    p.setColor(QPalette::Button, QColor(SURFACE_2));
    p.setColor(QPalette::ButtonText, QColor(TEXT));
    p.setColor(QPalette::Highlight, QColor(ACCENT));
    p.setColor(QPalette::HighlightedText, QColor(ON_ACCENT));
    p.setColor(QPalette::ToolTipBase, QColor(SURFACE_2));
    p.setColor(QPalette::ToolTipText, QColor(TEXT));
    p.setColor(QPalette::Link, QColor(ACCENT));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(TEXT_FAINT));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(TEXT_FAINT));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(TEXT_FAINT));
    app.setPalette(p);
    app.setFont(font("body"));
    app.setStyleSheet(style_sheet());
}

}  // namespace loquanta::ui::theme
