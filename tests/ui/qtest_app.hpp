#pragma once
// The application of a QTest executable, themed as the product's: on the
// offscreen platform for logic, on the rig's X display for what a person
// sees (with screen grabs and PNG artefacts in $LOQUANTA_ARTIFACT_DIR).

#include "qtest_rig.hpp"
#include "screen_probe.hpp"
#include "ui/theme/theme.hpp"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <QWidget>

namespace loquanta::test {

// Saves the window's area of the screen as <name>.png.
inline bool save_screenshot(QWidget* top, const QString& name) {
    const QString dir = qEnvironmentVariable("LOQUANTA_ARTIFACT_DIR", QDir::tempPath() + "/loquanta-ui");
    QDir().mkpath(dir);
    return grab_screen().copy(top->frameGeometry()).save(dir + "/" + name + ".png");
}

template <typename Tests>
int run_themed_tests(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ui::theme::apply_theme(app);
    Tests tests;
    return QTest::qExec(&tests, argc, argv);
}

template <typename Tests>
int run_offscreen_tests(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return run_themed_tests<Tests>(argc, argv);
}

// Runs the test object on the rig's display; without one on the offscreen
// platform, where its initTestCase skips (or fails in CI).
template <typename Tests>
int run_screen_tests(int argc, char** argv) {
    use_rig_display();
    return run_themed_tests<Tests>(argc, argv);
}

}  // namespace loquanta::test
