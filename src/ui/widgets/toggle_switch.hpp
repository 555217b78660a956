#pragma once
// ToggleSwitch: an on/off switch with a text, drawn in the accent colour.

#include <QAbstractButton>

namespace loquanta::ui {

class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget* parent, const QString& text = {}, bool on = false);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace loquanta::ui
