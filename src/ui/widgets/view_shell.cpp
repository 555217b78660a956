/*
 * Builds the frame once, then lets a view swap the scrolled content as often as it likes.
 * clear_area installs a new column that ends in a stretch, and add_row and add_layout_row insert
 * holders above that stretch. The constructor ends with clear_area, so area_ and column_ are set
 * before a caller can add rows.
 */
#include "ui/widgets/view_shell.hpp"

#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace loquanta::ui {

ViewShell::ViewShell(QWidget* parent, const QString& object_name, std::function<void()> back, int area_bottom)
    : QWidget(parent) {
    setObjectName(object_name);
    // A plain QWidget subclass does not paint a stylesheet background without this attribute. The
    // #name selector below keeps the rule off the child widgets.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString("QWidget#%1 { background: %2; }").arg(object_name, theme::BG));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* top = new QHBoxLayout();
    top->setContentsMargins(24, 20, 24, 6);
    top->setSpacing(0);
    auto* back_button = ghost_button(this, QString::fromUtf8("\u2190  Back"), std::move(back));
    back_button->setObjectName("back_button");
    back_button->setFixedWidth(90);
    top->addWidget(back_button);
    top->addSpacing(12);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setObjectName("view_title");
    title_->setFont(theme::font("h1"));
    title_->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    top->addWidget(title_);
    top->addStretch(1);
    outer->addLayout(top);

    auto* area_box = new QVBoxLayout();
    area_box->setContentsMargins(18, 2, 18, area_bottom);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("view_area");
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet("QScrollArea#view_area { background: transparent; }");
    // Otherwise the viewport would fill itself with its palette colour and hide the view's
    // background.
    scroll_->viewport()->setAutoFillBackground(false);
    area_box->addWidget(scroll_, 1);
    outer->addLayout(area_box, 1);

    toast_ = new QLabel(this);
    toast_->setObjectName("toast");
    toast_->setTextFormat(Qt::PlainText);  // toasts quote file names and learned words
    toast_->setFont(theme::font("small_bold"));
    toast_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    toast_->setWordWrap(true);
    toast_->setMaximumWidth(860);
    toast_->setContentsMargins(26, 0, 26, 8);
    outer->addWidget(toast_);
    toast({});
    clear_area();
}

void ViewShell::set_title(const QString& title) { title_->setText(title); }
QString ViewShell::title() const { return title_->text(); }

void ViewShell::clear_area() {
    // A fresh column widget: the old one and every row in it go at once.
    auto* area = new QWidget();
    area->setObjectName("view_column");
    area->setAttribute(Qt::WA_StyledBackground, true);
    area->setStyleSheet("QWidget#view_column { background: transparent; }");
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    // takeWidget has to come before setWidget, which would delete the previous widget on the spot,
    // even while a click handler inside it is still running.
    QWidget* old = scroll_->takeWidget();
    scroll_->setWidget(area);
    if (old) {
        // deleteLater waits for the event loop, so the old page is hidden for the time until then.
        old->hide();
        old->deleteLater();  // a button inside it may be what brought us here
    }
    area_ = area;
    column_ = column;
    scroll_->verticalScrollBar()->setValue(0);
}

// The holder becomes the parent of the layout and of the widgets in it, so deleting the holder
// removes the whole row. clear_area destroys it with the column, so a kept pointer is invalid
// after that.
QWidget* ViewShell::add_layout_row(QLayout* row, int left, int top, int right, int bottom) {
    auto* holder = new QWidget(area_);
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(0);
    box->addLayout(row);
    // The stretch is always the last item: with two rows the count is 3, and the new row goes in
    // at index 2, just before it.
    column_->insertWidget(column_->count() - 1, holder);
    return holder;
}

QWidget* ViewShell::add_row(QWidget* row, int left, int top, int right, int bottom) {
    auto* box = new QVBoxLayout();
    box->setContentsMargins(0, 0, 0, 0);
    // The box belongs to no widget yet and cannot give the row a parent. The row sits under area_
    // until add_layout_row moves it into the holder.
    row->setParent(area_);
    box->addWidget(row);
    return add_layout_row(box, left, top, right, bottom);
}

void ViewShell::toast(const QString& text, const QString& colour) {
    // With no text the reported colour is empty too, whatever colour was passed.
    toast_colour_ = text.isEmpty() ? QString() : colour;
    toast_->setText(text);
    toast_->setStyleSheet(QString("color: %1;").arg(colour));
}

QString ViewShell::toast_text() const { return toast_->text(); }

QPushButton* sized(QPushButton* button, const char* name, int width) {
    button->setObjectName(name);
    button->setFixedWidth(width);
    return button;
}

// The layout returned has no parent: the caller has to install it, for example through
// add_layout_row, which then owns it.
QHBoxLayout* button_row(std::initializer_list<QWidget*> widgets, int spacing) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (QWidget* w : widgets) row->addWidget(w);
    row->addStretch(1);
    return row;
}

}  // namespace loquanta::ui
