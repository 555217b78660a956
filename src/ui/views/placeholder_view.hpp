#pragma once
// A view that is not built yet (onboarding, settings, history, file
// transcription): it says so plainly and offers the way back or on.

#include <QString>
#include <QWidget>

#include <functional>

namespace loquanta::ui {

class PlaceholderView : public QWidget {
public:
    // `action_text` and `action` make the one button (e.g. "Back to dashboard").
    PlaceholderView(QWidget* parent, const QString& object_name, const QString& title, const QString& text,
                    const QString& action_text, std::function<void()> action);
};

}  // namespace loquanta::ui
