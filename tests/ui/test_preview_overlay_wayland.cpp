// The live preview on the rig's headless sway, with Qt as a native Wayland
// client: the compositor would hand any new window the keyboard focus, so no
// bar appears there, and the window the user types into keeps the focus and
// keeps receiving keys while a preview run shows and updates its text.
#include "qtest_app.hpp"
#include "../platform/linux_clipboard_support.hpp"
#include "support/scratch_dir.hpp"
#include "ui/preview/preview_overlay.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>

using namespace loquanta;
using test::PasteTarget;
using test::tool_output;

class PreviewOverlayWayland : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { LOQUANTA_QREQUIRE_RIG("wayland_display"); }

    void the_focused_window_keeps_the_keys() {
        QCOMPARE(QGuiApplication::platformName(), QString("wayland"));
        test::ScratchDataDir data;
        const std::vector<std::pair<std::string, std::string>> env{
            {"WAYLAND_DISPLAY", *test::rig_value("wayland_display")},
            {"XDG_RUNTIME_DIR", *test::rig_value("wayland_runtime_dir")},
            {"QT_QPA_PLATFORM", "wayland"}};
        PasteTarget target(data.path(), "loquanta-preview-wayland", env);
        QVERIFY2(target.wait_ready(), target.log().c_str());
        QVERIFY2(target.wait_focus(), target.log().c_str());

        auto cfg = core::load_config();
        ui::PreviewOverlay bar(cfg, 120);
        bar.show();
        bar.set_text("the rough words of the run");
        QTest::qWait(500);  // time for a compositor to map and focus a window

        // wtype can lose keys under headless sway: a few tries.
        bool arrived = false;
        for (int i = 0; i < 4 && !arrived; ++i) {
            QVERIFY(tool_output({"wtype", "abc"}).has_value());
            arrived = target.wait_for_text("abc", 1.5) || target.text().find("abc") != std::string::npos;
        }
        QVERIFY2(arrived, target.text().c_str());
        QVERIFY(bar.window() == nullptr);
        bar.hide();
        bar.destroy();
    }
};

int main(int argc, char** argv) {
    if (auto wayland = loquanta::test::rig_value("wayland_display")) {
        qputenv("WAYLAND_DISPLAY", wayland->c_str());
        qputenv("XDG_RUNTIME_DIR", loquanta::test::rig_value("wayland_runtime_dir").value_or("").c_str());
        qputenv("QT_QPA_PLATFORM", "wayland");
        qunsetenv("DISPLAY");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    return loquanta::test::run_themed_tests<PreviewOverlayWayland>(argc, argv);
}

#include "test_preview_overlay_wayland.moc"
