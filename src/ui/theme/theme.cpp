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
    auto button = [&](const char* kind, const char* fill, const char* hover, const char* text, const QString& border,
                      int height) {
        add(QString("QPushButton[kind=\"%1\"] { background: %2; color: %3; border: %4; border-radius: %5px;"
                    " min-height: %6px; max-height: %6px; padding: 0 12px; }")
                .arg(kind, fill, text, border, rs, QString::number(height)));
        add(QString("QPushButton[kind=\"%1\"]:hover { background: %2; }").arg(kind, hover));
        add(QString("QPushButton[kind=\"%1\"]:disabled { color: %2; }").arg(kind, TEXT_FAINT));
    };
    button("accent", ACCENT, ACCENT_DARK, ON_ACCENT, "none", 40);
    button("warn", WARN, WARN_HOVER, ON_WARN, "none", 40);
    button("secondary", SURFACE_2, SURFACE_3, TEXT, QString("1px solid %1").arg(BORDER), 40);
    button("ghost", "transparent", SURFACE_2, TEXT_MUTED, "none", 32);
    button("danger", "transparent", DANGER_HOVER, DANGER, QString("1px solid %1").arg(DANGER_BORDER), 36);
    add(QString("QPlainTextEdit[kind=\"textbox\"], QTextEdit[kind=\"textbox\"] { background: %1; color: %2;"
                " border: 1px solid %3; border-radius: %4px; padding: 6px; }")
            .arg(SURFACE_2, TEXT, BORDER, rs));
    add(QString("QToolTip { background: %1; color: %2; border: 1px solid %3; }").arg(SURFACE_2, TEXT, BORDER));
    add(QString("QMenu { background: %1; color: %2; border: 1px solid %3; }").arg(SURFACE, TEXT, BORDER));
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
