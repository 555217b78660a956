#pragma once
// Driving the settings view's modal dialogs from a test: the dialog's own
// event loop runs while it is open, so the test's steps are queued to run
// once the named dialog is the active modal window.

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>

namespace loquanta::test {

inline void when_dialog(const QString& name, std::function<void(QDialog*)> act) {
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [name, act, poll] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (d && d->objectName() == name && d->isVisible()) act(d);
        else QTimer::singleShot(10, [poll] { (*poll)(); });
    };
    QTimer::singleShot(0, [poll] { (*poll)(); });
}

}  // namespace loquanta::test
