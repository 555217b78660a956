#pragma once
// The four button kinds. Each sets the "kind" property that the theme's
// stylesheet styles; `set_button_kind` switches a button's look later.

#include <QPushButton>
#include <QString>

#include <functional>

namespace loquanta::ui {

using Command = std::function<void()>;

QPushButton* accent_button(QWidget* parent, const QString& text, Command command = {});
QPushButton* secondary_button(QWidget* parent, const QString& text, Command command = {});
QPushButton* ghost_button(QWidget* parent, const QString& text, Command command = {});
QPushButton* danger_button(QWidget* parent, const QString& text, Command command = {});

// "accent", "warn", "secondary", "ghost" or "danger".
void set_button_kind(QPushButton* button, const char* kind);

}  // namespace loquanta::ui
