#pragma once
// A drop-down that leaves the mouse wheel to the page while it is closed and
// unfocused: scrolling a settings page over it must not change (and save) the
// choice under the pointer.

#include <QComboBox>

namespace loquanta::ui {

class DropDown : public QComboBox {
public:
    explicit DropDown(QWidget* parent);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace loquanta::ui
