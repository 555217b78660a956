#pragma once
// The settings dialogs' common frame: transient for the window, modal to it,
// a fixed initial size, centred over the parent once shown. `run` shows a
// dialog, waits for it while the event loop keeps running and hands back its
// result; a dialog whose parent goes away meanwhile yields the fallback.

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace loquanta::ui {

class SettingsDialog : public QDialog {
public:
    enum class Resize { Fixed, Vertical, Free };
    SettingsDialog(QWidget* parent, const QString& object_name, const QString& title, int width, int height,
                   Resize resize);

    // Opens `dialog` window-modal and waits until it closed; hands it back to
    // read its result, or null when it went away with its parent meanwhile.
    template <typename D>
    static std::unique_ptr<D> run(D* dialog) {
        QPointer<D> guard(dialog);
        dialog->exec();
        return std::unique_ptr<D>(guard.data());
    }

protected:
    QVBoxLayout* column() const { return column_; }
    // A heading in role h2.
    QLabel* heading(const QString& text);
    // Right-aligned buttons with 6 px on both sides of each.
    QHBoxLayout* button_row(std::initializer_list<QPushButton*> buttons);
    enum class Action { Normal, Destructive };
    // The secondary "Cancel" (width 100, rejects) and the `action` (width 110;
    // accent, or danger when destructive) in a button row, named cancel_button
    // and `action_name`; the action is the dialog's default button.
    QHBoxLayout* cancel_and(const QString& action, const char* action_name, std::function<void()> command,
                            Action kind = Action::Normal);
    // The button that Enter presses while the focus is not on another button.
    static void make_default(QPushButton* button);
    // Gives `widget` the keyboard focus 60 ms after opening.
    void focus_later(QWidget* widget);

private:
    QVBoxLayout* column_;
};

// A QLabel-based status or warning line (hint style) with a settable colour.
void set_label_colour(QLabel* label, const char* colour);

}  // namespace loquanta::ui
