// The trigger picker as a person sees it, on the rig's Xvfb with a window
// manager, capturing through the real Linux recorder from a fake input tree
// (named pipes standing in for a keyboard and a mouse). Screenshots go to
// $LOQUANTA_ARTIFACT_DIR as PNG files.
#include "../platform/fake_input_tree.hpp"
#include "qtest_app.hpp"
#include "ui/theme/theme.hpp"
#include "ui/trigger_picker/trigger_picker.hpp"
#include "platform/linux_common/linux_backend.hpp"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <linux/input.h>

#include <memory>

using namespace loquanta;

using test::grab_screen;
using test::near;
using test::save;

namespace {

// How many screen pixels inside a widget have (nearly) this colour.
int pixels_of(QWidget* w, const QColor& colour) {
    const QImage screen = grab_screen();
    const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (near(screen.pixelColor(x, y), colour)) ++n;
    return n;
}

// The fill of a button on screen, left of its text.
QColor fill_of(QPushButton* b) { return grab_screen().pixelColor(b->mapToGlobal(QPoint(8, b->height() / 2))); }

}  // namespace

class TriggerPickerScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<test::FakeInputTree> tree_;
    std::unique_ptr<test::FakeInputDevice> keyboard_, mouse_;
    std::unique_ptr<QWidget> host_;
    std::unique_ptr<ui::TriggerPicker> picker_;

    ui::TriggerPicker& open(const std::string& current) {
        auto backend = platform::linux_common::make_linux_input_backend("linux-x11", tree_->env());
        ui::TriggerCapture capture;
        capture.make_recorder = [backend](platform::DetectCallback on_detect, platform::StatusCallback on_status) {
            return backend->make_trigger_recorder(std::move(on_detect), std::move(on_status));
        };
        capture.presses_reach_window = true;
        picker_ = std::make_unique<ui::TriggerPicker>(host_.get(), current, [](const std::string&) { return true; },
                                                      capture);
        picker_->show();
        if (!QTest::qWaitForWindowExposed(picker_.get())) qWarning("picker not exposed");
        return *picker_;
    }
    QLabel* status() { return picker_->findChild<QLabel*>("status_line"); }
    QPushButton* button(const char* name) { return picker_->findChild<QPushButton*>(name); }
    void start_capture() {
        QTest::mouseClick(button("capture_button"), Qt::LeftButton);
        QTRY_COMPARE(status()->text(), QString("Press a key combo or click a mouse button..."));
    }
    // Puts the pointer where a person would have it, away from every button.
    void point_at_status() { QCursor::setPos(status()->mapToGlobal(QPoint(4, status()->height() / 2))); }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
    }
    void init() {
        tree_ = std::make_unique<test::FakeInputTree>();
        keyboard_ = tree_->add_device("event0", test::KEYBOARD_CAPS);
        mouse_ = tree_->add_device("event1", test::MOUSE_CAPS);
        host_ = std::make_unique<QWidget>();
        host_->setWindowTitle("Loquanta");
        host_->setObjectName("host");
        host_->setAttribute(Qt::WA_StyledBackground, true);
        host_->setStyleSheet(QString("QWidget#host { background: %1; }").arg(ui::theme::SURFACE));
        host_->resize(960, 640);
        host_->move(20, 40);
        host_->show();
        QVERIFY(QTest::qWaitForWindowExposed(host_.get()));
    }
    void cleanup() {
        picker_.reset();
        host_.reset();
        keyboard_.reset();
        mouse_.reset();
        tree_.reset();
    }

    void idle_then_a_clean_key() {
        auto& p = open("");
        p.offer_hold_choice("command", [](const std::string&) {});
        // Centred over its parent, holding the input.
        QTRY_VERIFY(std::abs(p.frameGeometry().center().x() - host_->frameGeometry().center().x()) <= 2);
        QTRY_VERIFY(p.isActiveWindow());
        QTest::qWait(200);
        QCOMPARE(status()->text(), QString("Detected: (none yet)"));
        save(&p, "trigger-picker-idle");
        QVERIFY2(near(fill_of(button("capture_button")), QColor(ui::theme::ACCENT)),
                 qPrintable(fill_of(button("capture_button")).name()));

        start_capture();
        QTRY_VERIFY(near(fill_of(button("capture_button")), QColor(ui::theme::WARN)));
        save(&p, "trigger-picker-listening");
        keyboard_->key(KEY_F9, 1);
        QTRY_COMPARE(status()->text(), QString::fromUtf8("Detected:  f9  \u2713"));
        QVERIFY(!p.capturing());
        QTRY_VERIFY(near(fill_of(button("capture_button")), QColor(ui::theme::ACCENT)));
        QTRY_VERIFY(pixels_of(status(), QColor(ui::theme::OK)) > 20);
        save(&p, "trigger-picker-detected-clean");
    }

    // Every left or right press is the chord on Linux, and it reaches the
    // dialog as well: a press over the dialog's own button is a click on
    // it, not the answer. Elsewhere the chord is captured, with its warning.
    void chord_only_away_from_own_buttons() {
        auto& p = open("f9");
        start_capture();
        auto* cancel = button("cancel_button");
        QCursor::setPos(cancel->mapToGlobal(cancel->rect().center()));
        QTRY_VERIFY(cancel->underMouse());
        mouse_->key(BTN_LEFT, 1);
        mouse_->key(BTN_LEFT, 0);
        QTest::qWait(500);
        QVERIFY(p.capturing());
        QCOMPARE(p.chosen(), std::string("f9"));
        // Still listening, with a fresh recorder.
        point_at_status();
        QTRY_VERIFY(!cancel->underMouse());
        mouse_->key(BTN_SIDE, 1);
        QTRY_VERIFY(!p.capturing());
        QCOMPARE(p.chosen(), std::string("mouse:x1"));

        start_capture();
        point_at_status();
        mouse_->key(BTN_RIGHT, 1);
        QTRY_VERIFY(!p.capturing());
        QCOMPARE(p.chosen(), std::string("mouse:left+right"));
        QCOMPARE(status()->text(), QString::fromUtf8("Detected:  Left + Right click (chord)  \u26A0"));
        QTRY_VERIFY(pixels_of(status(), QColor(ui::theme::WARN)) > 20);
        QTest::qWait(100);
        save(&p, "trigger-picker-detected-conflict");
    }
};

int main(int argc, char** argv) { return loquanta::test::run_screen_tests<TriggerPickerScreen>(argc, argv); }

#include "test_trigger_picker_screen.moc"
