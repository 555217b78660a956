#pragma once
// StatRow: a muted label (optionally with an icon) and a bold value.

#include "ui/theme/palette.hpp"

#include <QString>
#include <QWidget>

class QLabel;

namespace loquanta::ui {

class StatRow : public QWidget {
public:
    StatRow(QWidget* parent, const QString& label, const QString& value, const QString& value_colour = theme::TEXT,
            const QString& icon = {});
    void set_value(const QString& text, const QString& colour = {});
    QLabel* value_label() const { return value_; }

private:
    QLabel* value_;
};

}  // namespace loquanta::ui
