#pragma once
// Texts of the settings view that name things of the operating system: the
// program names that per-app modes match, the login, the platform in the
// About card, and how updates arrive. Each reads right on the system the
// build runs on.

#include <QString>

namespace loquanta::ui::texts {

QString per_app_modes_hint();
QString modes_dialog_hint();
QString apps_field_label();
QString apps_field_example();
QString autostart_hint();
QString updates_hint();
QString about_text();

}  // namespace loquanta::ui::texts
