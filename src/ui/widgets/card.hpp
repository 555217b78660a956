#pragma once
// Card: a rounded surface with an optional h2 title in grid row 0; callers
// place their content from row 1 on.

#include <QFrame>
#include <QString>

class QGridLayout;
class QLabel;

namespace loquanta::ui {

class Card : public QFrame {
public:
    explicit Card(QWidget* parent, const QString& title = {});
    QGridLayout* grid() const { return grid_; }
    QLabel* title_label() const { return title_; }

private:
    QGridLayout* grid_;
    QLabel* title_ = nullptr;
};

}  // namespace loquanta::ui
