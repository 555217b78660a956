#pragma once
// DotRating: `total` dots, the first `value` in a colour, the rest dark.

#include "ui/theme/palette.hpp"

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;

namespace loquanta::ui {

class DotRating : public QWidget {
public:
    DotRating(QWidget* parent, std::optional<int> value, int total = 5, const QString& colour = theme::ACCENT);
    int value() const { return value_; }
    // The colour of each dot, as shown.
    std::vector<QString> dot_colours() const;

private:
    int value_;
    std::vector<QLabel*> dots_;
};

}  // namespace loquanta::ui
