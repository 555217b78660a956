#pragma once
// Small labels: the Badge (a rounded, filled tag) and the hint label.

#include "ui/theme/palette.hpp"

#include <QLabel>
#include <QString>

namespace loquanta::ui {

class Badge : public QLabel {
public:
    Badge(QWidget* parent, const QString& text, const QString& fill = theme::ACCENT,
          const QString& text_colour = theme::ON_ACCENT);
    void set_colours(const QString& fill, const QString& text_colour);
    QString fill() const { return fill_; }
    QString text_colour() const { return text_colour_; }

private:
    QString fill_, text_colour_;
};

// A label in a font role and colour. Every label of ours shows its text as
// it is, never as markup: many quote transcripts, file names or learned words,
// and Qt would read one that starts with a tag such as "<b>" as rich text.
QLabel* text_label(QWidget* parent, const QString& text, const char* role, const QString& colour,
                   const char* name = nullptr);

// The bold label above a field or a group of controls.
QLabel* bold_label(QWidget* parent, const QString& text);

// A word-wrapping label whose lines break at a wrap width while the label
// itself may grow wider: the text keeps its measure in a wide window, and a
// wrap width never narrows the card or row the label sits in.
class WrapLabel : public QLabel {
public:
    WrapLabel(QWidget* parent, const QString& text, int wrap_width);
    int wrap_width() const { return wrap_; }
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int text_width(int width) const;
    int wrap_;
};

// A left-aligned, word-wrapping label in the small role; with a wrap width
// its lines break there (see WrapLabel).
QLabel* hint_label(QWidget* parent, const QString& text, const QString& colour = theme::TEXT_FAINT, int wrap_width = 0);

}  // namespace loquanta::ui
