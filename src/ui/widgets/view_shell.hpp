#pragma once
// ViewShell: the frame that the history and file views share: a top bar with
// "←  Back" and the title, a transparent scrollable area whose content the
// view rebuilds per page, and the toast line below it.

#include "ui/theme/palette.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace loquanta::ui {

class ViewShell : public QWidget {
public:
    // `area_bottom`: the space below the scrollable area.
    ViewShell(QWidget* parent, const QString& object_name, std::function<void()> back, int area_bottom);

    void set_title(const QString& title);
    QString title() const;
    // Destroys everything in the scrollable area and scrolls back to the top.
    void clear_area();
    // The area's column: pages append rows with these margins (a stretch keeps
    // them at the top); the holder returned can be deleted to remove the row.
    QWidget* area() const { return area_; }
    QWidget* add_row(QWidget* row, int left, int top, int right, int bottom);
    QWidget* add_layout_row(QLayout* row, int left, int top, int right, int bottom);
    QScrollArea* scroll_area() const { return scroll_; }

    // An empty text clears the toast.
    void toast(const QString& text, const QString& colour = theme::ACCENT);
    QString toast_text() const;
    QString toast_colour() const { return toast_colour_; }

private:
    QLabel* title_;
    QScrollArea* scroll_;
    QWidget* area_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QLabel* toast_;
    QString toast_colour_;
};

// Names a button (tests find it by name) and fixes its width.
QPushButton* sized(QPushButton* button, const char* name, int width);
// The widgets left-aligned in one row, `spacing` px apart.
QHBoxLayout* button_row(std::initializer_list<QWidget*> widgets, int spacing = 8);

}  // namespace loquanta::ui
