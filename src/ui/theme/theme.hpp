#pragma once
// Fonts by role and the application style: Fusion with the dark palette and
// one stylesheet generated from the colour constants.

#include "ui/theme/palette.hpp"

#include <QFont>
#include <QString>

#include <string_view>

class QApplication;

namespace loquanta::ui::theme {

// The font of a role ("huge", "title", "h1", "h2", "h3", "body", "body_bold",
// "small", "small_bold", "mono"); an unknown role gets the body font. Each
// role's font is built once; later calls return the same object.
const QFont& font(std::string_view role = "body");

// The application-wide stylesheet; widgets choose their look through the
// dynamic property "kind" (card, accent, warn, secondary, ghost, danger, textbox).
QString style_sheet();

// Fusion, the dark palette and the stylesheet; call before the first window.
void apply_theme(QApplication& app);

}  // namespace loquanta::ui::theme
