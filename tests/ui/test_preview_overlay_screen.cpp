// The live preview bar as a person sees it: on the rig's Xvfb with a window
// manager, beside another program's window that has the keyboard focus.
// The bar is shown, clicked and dragged with real pointer events (xdotool);
// the other window keeps the focus and keeps receiving typed keys. The
// screenshot goes to $LOQUANTA_ARTIFACT_DIR.
#include "qtest_app.hpp"
#include "../platform/linux_clipboard_support.hpp"
#include "support/scratch_dir.hpp"
#include "ui/preview/preview_overlay.hpp"
#include "ui/theme/theme.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <memory>
#include <string>

using namespace loquanta;
using test::PasteTarget;
using test::tool_output;
using test::grab_screen;
using test::near;

namespace {

const char* kTarget = "loquanta-preview-focus";

// The name of the window that holds the X input focus.
std::string focused_window_name() {
    auto out = tool_output({"xdotool", "getwindowfocus", "getwindowname"});
    if (!out) return "<none>";
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return *out;
}

bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool_output(argv).has_value();
}

// Waits until the window system has placed the bar where asked.
bool settled_at(QWidget* w, QPoint p) {
    return QTest::qWaitFor([&] { return w->geometry().topLeft() == p; }, 3000);
}

}  // namespace

class PreviewOverlayScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    std::unique_ptr<test::ScratchDir> dir_;
    std::unique_ptr<PasteTarget> target_;

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
    }
    void init() {
        data_ = std::make_unique<test::ScratchDataDir>();
        dir_ = std::make_unique<test::ScratchDir>();
        const std::string display = *test::rig_value("x11_display");
        target_ = std::make_unique<PasteTarget>(dir_->path(), kTarget,
                                                std::vector<std::pair<std::string, std::string>>{
                                                    {"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}});
        QVERIFY2(target_->wait_ready(), target_->log().c_str());
        QVERIFY2(target_->focus_on_x11(), target_->log().c_str());
    }
    void cleanup() {
        target_.reset();
        dir_.reset();
        data_.reset();
    }

    void keeps_the_focus_elsewhere_while_shown_clicked_and_dragged() {
        auto cfg = core::load_config();
        cfg->set("preview_pos", "");
        ui::PreviewOverlay bar(cfg, 120);
        bar.show();
        bar.set_text("the words appear here while you speak, and the focus stays where you type");
        QWidget* w = bar.window();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QTest::qWait(300);  // let the window manager finish mapping it

        // Centred, 80 pixels above the bottom edge, and nothing took the focus.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(w->geometry().left(), (screen.width() - w->width()) / 2);
        QCOMPARE(w->geometry().bottom() + 1, screen.height() - 80);
        QCOMPARE(focused_window_name(), std::string(kTarget));
        QVERIFY(xdotool({"type", "--delay", "20", "abc"}));
        QVERIFY2(target_->wait_for_text("abc"), target_->text().c_str());

        // On top of the other window and drawn: the red dot and the card.
        const QImage shot = grab_screen();
        auto* dot = w->findChild<QLabel*>("preview_dot");
        QVERIFY(dot);
        bool red = false;
        const QRect dot_rect(dot->mapToGlobal(QPoint(0, 0)), dot->size());
        for (int y = dot_rect.top(); y <= dot_rect.bottom() && !red; ++y)
            for (int x = dot_rect.left(); x <= dot_rect.right() && !red; ++x)
                red = near(shot.pixelColor(x, y), QColor(ui::theme::DANGER));
        QVERIFY2(red, "the red dot is not on screen");
        QVERIFY(near(shot.pixelColor(w->mapToGlobal(QPoint(6, w->height() / 2))), QColor(ui::theme::SURFACE)));
        const QString dir = qEnvironmentVariable("LOQUANTA_ARTIFACT_DIR", QDir::tempPath() + "/loquanta-ui");
        QDir().mkpath(dir);
        QVERIFY(shot.copy(w->frameGeometry().adjusted(-20, -20, 20, 20)).save(dir + "/preview-bar.png"));

        // A long running text: its newest words, wrapped inside the bar, all on screen.
        bar.set_text(QString("and so my fellow Americans ask not what your country can do for you ask what you can do "
                             "for your country and then some more words arrive"));
        QTest::qWait(200);
        QVERIFY(bar.label()->text().startsWith(QString::fromUtf8("\u2026")));
        QVERIFY2(screen.contains(w->frameGeometry()), "the grown bar leaves the screen");
        QVERIFY(grab_screen().copy(w->frameGeometry().adjusted(-20, -20, 20, 20)).save(dir + "/preview-bar-long.png"));
        bar.set_text("the words appear here while you speak, and the focus stays where you type");
        QTest::qWait(100);

        // Press on the text, drag by (-150, -90), release: the bar follows and
        // its new place is saved; the focus never moves.
        const QPoint start = w->geometry().topLeft();
        const QPoint grip = bar.label()->mapToGlobal(QPoint(20, bar.label()->height() / 2));
        QVERIFY(xdotool({"mousemove", "--sync", std::to_string(grip.x()), std::to_string(grip.y())}));
        QVERIFY(xdotool({"mousedown", "1"}));
        QTest::qWait(100);
        for (int step = 1; step <= 3; ++step) {
            QVERIFY(xdotool({"mousemove", "--sync", std::to_string(grip.x() - 50 * step),
                             std::to_string(grip.y() - 30 * step)}));
            QTest::qWait(80);
        }
        QVERIFY(xdotool({"mouseup", "1"}));
        const QPoint moved = start + QPoint(-150, -90);
        QVERIFY2(settled_at(w, moved), qPrintable(QString("bar at %1,%2").arg(w->x()).arg(w->y())));
        const std::string saved = std::to_string(moved.x()) + "," + std::to_string(moved.y());
        QTRY_COMPARE(cfg->get_string("preview_pos"), saved);
        QCOMPARE(core::load_config()->get_string("preview_pos"), saved);
        QCOMPARE(focused_window_name(), std::string(kTarget));
        QVERIFY(xdotool({"type", "--delay", "20", "def"}));
        QVERIFY2(target_->wait_for_text("abcdef"), target_->text().c_str());

        // The next run opens where the bar was left; a place beyond the
        // screen is pulled back so that 80 by 40 pixels stay reachable.
        bar.hide();
        bar.show();
        QVERIFY(settled_at(w, moved));
        bar.hide();
        cfg->set("preview_pos", "5000,5000");
        bar.show();
        QVERIFY2(settled_at(w, QPoint(screen.width() - 80, screen.height() - 40)),
                 qPrintable(QString("bar at %1,%2").arg(w->x()).arg(w->y())));
        QCOMPARE(focused_window_name(), std::string(kTarget));
    }
};

int main(int argc, char** argv) { return loquanta::test::run_screen_tests<PreviewOverlayScreen>(argc, argv); }

#include "test_preview_overlay_screen.moc"
