#include "ui/widgets/drop_down.hpp"

#include <QWheelEvent>

namespace loquanta::ui {

DropDown::DropDown(QWidget* parent) : QComboBox(parent) {
    // A click or Tab gives the focus; the wheel does not (Qt's default for a
    // drop-down is to take the focus on a wheel turn and then act on it).
    setFocusPolicy(Qt::StrongFocus);
}

void DropDown::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        event->ignore();  // handed on to the scroll area behind it
        return;
    }
    QComboBox::wheelEvent(event);
}

}  // namespace loquanta::ui
