#pragma once
// The text a test reads off a named widget: a label's, a button's or a text
// box's; "<missing name>" when the view has no such widget.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace loquanta::test {

inline QString text_of(QWidget* root, const char* name) {
    if (auto* l = root->findChild<QLabel*>(name)) return l->text();
    if (auto* b = root->findChild<QPushButton*>(name)) return b->text();
    if (auto* e = root->findChild<QPlainTextEdit*>(name)) return e->toPlainText();
    return "<missing " + QString(name) + ">";
}

}  // namespace loquanta::test
