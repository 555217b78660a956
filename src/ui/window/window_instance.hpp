#pragma once
// One window per user and data folder. The first window holds the window
// lock and listens on a local socket of this user; a second start asks it to
// come to the front and leaves, so two windows never arm the same trigger.

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace loquanta::ui {

class WindowInstance : public QObject {
public:
    // This process's claim to be the window: null when another window runs
    // (it was asked to come to the front; `message` says what happened).
    // Needs a QApplication.
    static std::unique_ptr<WindowInstance> claim(std::string* message);
    ~WindowInstance() override;

    // Called on the UI thread whenever a later start asks for the window.
    void on_raise(std::function<void()> raise) { raise_ = std::move(raise); }

    // Where the window listens: in the data directory, or (when that path is
    // too long for a socket) a name of this user's in the temporary folder.
    static std::string socket_path();

private:
    WindowInstance() = default;
    QLocalServer* server_ = nullptr;
    std::function<void()> raise_;
};

}  // namespace loquanta::ui
