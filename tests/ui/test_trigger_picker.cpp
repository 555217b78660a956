// The trigger picker's logic on the offscreen platform, with recorders that
// report from threads of their own: what each detection shows, how capture
// starts and ends, the apply hook's answers, and the window's seam.
#include "widget_text.hpp"
#include "qtest_app.hpp"
#include "fake_recorder.hpp"
#include "window_fixture.hpp"
#include "ui/theme/theme.hpp"
#include "ui/trigger_picker/trigger_picker.hpp"
#include "ui/views/dashboard_view.hpp"
#include "ui/window/parlino_app.hpp"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace loquanta;
using loquanta::test::text_of;
using test::RecorderBoard;

namespace {

// start_capture polls for this text because the recorder's status reaches the dialog some time
// after the click, unlike the button's own caption.
const QString PROMPT = "Press a key combo or click a mouse button...";

// Finds a button at any depth under root, or returns null when none has that object name; click()
// checks for null, while callers that chain straight on rely on the name existing.
QPushButton* button(QWidget* root, const QString& name) { return root->findChild<QPushButton*>(name); }

}  // namespace

// Drives one picker at a time against a board that its fake recorders share. A test plays the
// person by clicking buttons and calling press() on the board, then reads the result from the
// dialog's texts and the board's counters. The picker runs in the test's thread while reports come
// from other threads, so anything that depends on a report is polled with QTRY and anything the
// picker does within the click itself is compared at once.
class TriggerPickerLogic : public QObject {
    Q_OBJECT

    std::shared_ptr<RecorderBoard> board_;
    // Owns the dialog, which has no parent widget. A closed dialog is only hidden and stays
    // readable here until the next open() or cleanup().
    std::unique_ptr<ui::TriggerPicker> picker_;
    // Filled only by the default hook in open(), one entry for each call; a test that passes its
    // own hook leaves it empty.
    std::vector<std::string> applied_;

    // Replaces the previous picker, so a reference returned by an earlier call dangles after the
    // next one.
    ui::TriggerPicker& open(const std::string& current, ui::TriggerApplyHook hook = {},
                            bool presses_reach_window = false) {
        // An empty hook becomes one that accepts every trigger and records it, so tests can check
        // both what was applied and that nothing was.
        if (!hook) hook = [this](const std::string& t) {
            applied_.push_back(t);
            return true;
        };
        picker_ = std::make_unique<ui::TriggerPicker>(nullptr, current, std::move(hook),
                                                      test::fake_capture(board_, presses_reach_window));
        picker_->show();
        return *picker_;
    }
    QString status() { return text_of(picker_.get(), "status_line"); }
    QString warning() { return text_of(picker_.get(), "warning_line"); }
    void click(const QString& name) {
        auto* b = button(picker_.get(), name);
        QVERIFY2(b, qPrintable(name));
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Starts capturing and waits for the recorder's own prompt.
    void start_capture() {
        // capturing() and the caption must change within the click itself, so they are compared
        // without waiting; only the prompt needs the event loop.
        click("capture_button");
        QVERIFY(picker_->capturing());
        QCOMPARE(text_of(picker_.get(), "capture_button"), QString("Listening... press your trigger now"));
        QCOMPARE(button(picker_.get(), "capture_button")->property("kind").toString(), QString("warn"));
        QTRY_COMPARE(status(), PROMPT);
        QCOMPARE(picker_->status_colour(), QString(ui::theme::WARN));
    }
    // Checks that the picker is idle again and its recorder gone. It reads picker_, so it works on
    // a hidden dialog but not after picker_.reset().
    void expect_no_recorder() {
        QVERIFY(!picker_->capturing());
        // The recorder winds down on its own thread, hence the wait. Once none is running, none
        // may be left alive either, and that is compared without a further wait.
        QTRY_COMPARE(board_->count(&RecorderBoard::running), 0);
        QCOMPARE(board_->count(&RecorderBoard::alive), 0);
        QCOMPARE(text_of(picker_.get(), "capture_button"), QString("Click here, then press your trigger"));
        QCOMPARE(button(picker_.get(), "capture_button")->property("kind").toString(), QString("accent"));
    }

private Q_SLOTS:
    void init() {
        // Runs before each data row as well, so the board's totals, such as made, count from zero
        // for every row.
        board_ = std::make_shared<RecorderBoard>();
        applied_.clear();
    }
    void cleanup() { picker_.reset(); }

    void opening_shows_the_current_trigger_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("status_colour");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("warning_colour");
        // With no trigger the warning line is empty, yet its colour is still compared and must be
        // WARN.
        QTest::newRow("none") << "" << "Detected: (none yet)" << ui::theme::TEXT_MUTED << "" << ui::theme::WARN;
        // The input's outer spaces are trimmed: chosen() must be "ctrl+shift+space". The double
        // spaces in the expected status belong to its format, not to the input.
        QTest::newRow("clean combo") << "  ctrl+shift+space " << QString::fromUtf8("Detected:  ctrl+shift+space  \u2713")
                                     << ui::theme::OK << QString::fromUtf8("Clean choice \u2014 no conflicts expected.")
                                     << ui::theme::TEXT_MUTED;
        // The status shows a readable label, while chosen() keeps the raw "mouse:middle".
        QTest::newRow("conflict") << "mouse:middle" << QString::fromUtf8("Detected:  Middle mouse button  \u26A0")
                                  << ui::theme::WARN
                                  << "Middle click is also paste-on-Linux / open-in-new-tab in browsers; using it here "
                                     "triggers dictation everywhere. (On Linux the click is NOT suppressed.)"
                                  << ui::theme::WARN;
    }
    void opening_shows_the_current_trigger() {
        QFETCH(QString, current);
        auto& p = open(current.toStdString());
        QCOMPARE(p.windowTitle(), QString("Choose a trigger"));
        QCOMPARE(p.size(), QSize(540, 620));
        QCOMPARE(p.chosen(), current.trimmed().toStdString());
        QTEST(status(), "status");
        QTEST(p.status_colour(), "status_colour");
        QTEST(warning(), "warning");
        QTEST(p.warning_colour(), "warning_colour");
        // The Linux presets, each with its own "Use".
        for (const char* t : {"mouse:x1", "mouse:x2", "f9", "ctrl+shift+space", "ctrl+alt+d"})
            QVERIFY2(button(&p, QString("use_") + t), t);
    }

    void save_without_a_choice_asks_for_one() {
        auto& p = open("");
        click("save_trigger_button");
        QCOMPARE(status(), QString("Pick or capture a trigger first."));
        QCOMPARE(p.status_colour(), QString(ui::theme::DANGER));
        QVERIFY(p.isVisible());
        // The default hook records each call, so an empty list shows that Save never reached the
        // hook.
        QVERIFY(applied_.empty());
    }

    // Reports arrive from the recorder's thread and show as they happen.
    void capture_shows_what_was_detected_data() {
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("status_colour");
        QTest::addColumn<QString>("warning");
        QTest::newRow("key") << "f9" << QString::fromUtf8("Detected:  f9  \u2713") << ui::theme::OK
                             << QString::fromUtf8("Clean choice \u2014 no conflicts expected.");
        QTest::newRow("side button") << "mouse:x2"
                                     << QString::fromUtf8("Detected:  Mouse side button (forward / thumb 2)  \u2713")
                                     << ui::theme::OK << QString::fromUtf8("Clean choice \u2014 no conflicts expected.");
        QTest::newRow("chord") << "mouse:left+right"
                               << QString::fromUtf8("Detected:  Left + Right click (chord)  \u26A0") << ui::theme::WARN
                               << "Left+Right chord can fire on normal clicking and swallows your right-click context "
                                  "menu while held.";
    }
    // Follows one press from the recorder's thread to the hook. The picker opens with
    // "ctrl+alt+d", which no row presses, so a new choice can only come from the capture.
    void capture_shows_what_was_detected() {
        QFETCH(QString, pressed);
        auto& p = open("ctrl+alt+d");
        start_capture();
        // During a capture the warning line holds this hint in place of the old trigger's verdict;
        // the detection then overwrites it.
        QCOMPARE(warning(), QString::fromUtf8("If nothing appears, that button can't be detected \u2014 try another."));
        board_->press(pressed.toStdString());
        // The texts below are compared without waiting, so the picker must have set status,
        // warning and choice by the time capturing() turns false.
        QTRY_VERIFY(!p.capturing());
        QTEST(status(), "status");
        QTEST(p.status_colour(), "status_colour");
        QTEST(warning(), "warning");
        QCOMPARE(p.chosen(), pressed.toStdString());
        expect_no_recorder();
        click("save_trigger_button");
        // Comparing the whole list also proves that the hook was called exactly once, with the raw
        // trigger string and not its label.
        QCOMPARE(applied_, std::vector<std::string>{pressed.toStdString()});
        QVERIFY(!p.isVisible());
        QCOMPARE(p.saved_trigger(), std::optional<std::string>(pressed.toStdString()));
    }

    void capture_button_twice_stops_without_a_change() {
        auto& p = open("ctrl+alt+d");
        start_capture();
        click("capture_button");
        expect_no_recorder();
        QCOMPARE(p.chosen(), std::string("ctrl+alt+d"));
        // Stopping by hand must not start a replacement recorder, unlike a click on the dialog's
        // own button, which takes made to 2.
        QCOMPARE(board_->count(&RecorderBoard::made), 1);
        // Each capture has a fresh recorder.
        start_capture();
        // made counts every recorder ever created and never falls, whereas alive and running do.
        // The test ends while capturing, and cleanup() destroys the picker in that state.
        QCOMPARE(board_->count(&RecorderBoard::made), 2);
    }

    // "Use" while capturing ends the capture; a detection that was already
    // on its way from the ended capture changes nothing.
    void use_while_capturing_takes_the_preset() {
        auto& p = open("");
        start_capture();
        board_->press("mouse:middle");
        QVERIFY(QTest::qWaitFor([&] { return board_->count(&RecorderBoard::reported) == 1; }));
        // QAbstractButton::click() runs the button's slots before it returns, so the choice can be
        // compared on the next line.
        button(&p, "use_f9")->click();  // before the posted detection is delivered
        QCOMPARE(p.chosen(), std::string("f9"));
        // Lets the event loop run, so that a late "mouse:middle" would have its chance to
        // overwrite "f9" before the second comparison.
        QTest::qWait(50);
        QCOMPARE(p.chosen(), std::string("f9"));
        QCOMPARE(status(), QString::fromUtf8("Detected:  f9  \u2713"));  // the classification's label, not the preset's
        expect_no_recorder();
    }

    void cancel_leaves_no_recorder_running() {
        auto& p = open("f9");
        start_capture();
        click("cancel_button");
        QVERIFY(!p.isVisible());
        QCOMPARE(p.result(), int(QDialog::Rejected));
        QVERIFY(!p.saved_trigger());
        expect_no_recorder();
        QVERIFY(applied_.empty());

        // The window's close request and Escape act as Cancel too.
        open("f9");
        start_capture();
        picker_->close();
        QVERIFY(!picker_->isVisible());
        expect_no_recorder();
        open("f9");
        // No capture is started here, because a capturing picker ignores Escape.
        QTest::keyClick(picker_.get(), Qt::Key_Escape);
        QVERIFY(!picker_->isVisible());

        // Destroying a capturing picker stops its recorder too.
        open("f9");
        start_capture();
        picker_.reset();
        // Compared without waiting: the picker's destructor must have stopped and released the
        // recorder before it returns.
        QCOMPARE(board_->count(&RecorderBoard::alive), 0);
        QCOMPARE(board_->count(&RecorderBoard::running), 0);
    }

    void save_refused_by_the_hook_stays_open_data() {
        QTest::addColumn<int>("answer");  // 0 refuse, 1 throw
        QTest::addColumn<QString>("status");
        QTest::newRow("refused") << 0 << "That trigger could not be registered. Try another.";
        // The exception must not escape the dialog; its what() text follows the "Could not apply:
        // " prefix.
        QTest::newRow("raised") << 1 << "Could not apply: the engine is busy";
    }
    void save_refused_by_the_hook_stays_open() {
        QFETCH(int, answer);
        std::vector<std::string> asked;
        // The hook refers to this function's locals, but the picker lives on until cleanup(), so
        // it must not call the hook once the test body has returned.
        auto& p = open("f9", [&](const std::string& t) -> bool {
            asked.push_back(t);
            if (answer == 1) throw std::runtime_error("the engine is busy");
            return false;
        });
        start_capture();
        click("save_trigger_button");  // Save also ends the capture
        expect_no_recorder();
        QTEST(status(), "status");
        QCOMPARE(p.status_colour(), QString(ui::theme::DANGER));
        QVERIFY(p.isVisible());
        QVERIFY(!p.saved_trigger());
        // Nothing was pressed during the capture, so Save offers the trigger the picker opened
        // with, and a refusal is not retried.
        QCOMPARE(asked, std::vector<std::string>{"f9"});
    }

    void recorder_that_cannot_start() {
        // Must be set before the click that starts the recorder; the text turns up as the tail of
        // the status line.
        board_->fail_start = "no input devices";
        auto& p = open("f9");
        click("capture_button");
        QVERIFY(!p.capturing());
        QCOMPARE(status(), QString("Could not start capture: no input devices"));
        QCOMPARE(p.status_colour(), QString(ui::theme::DANGER));
        QCOMPARE(text_of(&p, "capture_button"), QString("Click here, then press your trigger"));
        QCOMPARE(board_->count(&RecorderBoard::alive), 0);
    }

    // Keys pressed for the capture also reach the dialog: they must not
    // cancel it or press its buttons, before or after the detection.
    void captured_keys_do_not_act_on_the_dialog() {
        // The key's press reaches the dialog before the detection...
        auto& p = open("f9");
        start_capture();
        // Only the press is sent, as if the key were still held when the detection arrives. Escape
        // is the telling key, since it would close the dialog if it got through.
        QTest::keyPress(&p, Qt::Key_Escape);
        QVERIFY(p.isVisible());
        QVERIFY(p.capturing());
        board_->press("esc");
        QTRY_VERIFY(!p.capturing());
        // The release belongs to the captured press and must do nothing, but it completes that
        // press, so the next Escape counts as new.
        QTest::keyRelease(&p, Qt::Key_Escape);
        QVERIFY(p.isVisible());
        QCOMPARE(p.chosen(), std::string("esc"));
        QTest::keyClick(&p, Qt::Key_Escape);  // a fresh press is Cancel again
        QVERIFY(!p.isVisible());

        // ...or after it.
        auto& again = open("f9");
        start_capture();
        board_->press("space");
        QTRY_VERIFY(!again.capturing());
        // The capture is already over, yet this first key is still swallowed, even though Escape
        // is not the "space" that was reported.
        QTest::keyClick(&again, Qt::Key_Escape);
        QVERIFY(again.isVisible());
        QCOMPARE(again.chosen(), std::string("space"));
    }

    // Where a captured press also reaches the window, a click on the
    // dialog's own buttons is reported as the left+right chord: it is not
    // the answer, capture goes on, and the click does what it is for.
    void click_on_own_button_is_not_captured() {
        auto& p = open("f9", {}, true);
        // The pointer is placed through global coordinates below, so the window has to be on
        // screen first.
        QVERIFY(QTest::qWaitForWindowExposed(&p));
        start_capture();
        auto* cancel = button(&p, "cancel_button");
        QCursor::setPos(cancel->mapToGlobal(cancel->rect().center()));
        board_->press("mouse:left+right");
        // A second recorder is the visible sign that the report was dropped and capture restarted.
        QTRY_COMPARE(board_->count(&RecorderBoard::made), 2);
        QVERIFY(p.capturing());
        QCOMPARE(p.chosen(), std::string("f9"));
        // Waits until the old recorder has stopped and the new one runs, so that the next press
        // has one listener.
        QTRY_COMPARE(board_->count(&RecorderBoard::running), 1);

        // Elsewhere, the chord is the answer.
        auto* title = p.findChild<QLabel*>("status_line");
        QCursor::setPos(title->mapToGlobal(QPoint(2, 2)));
        QTRY_VERIFY(!cancel->underMouse());  // the pointer's move has arrived
        board_->press("mouse:left+right");
        QTRY_VERIFY(!p.capturing());
        QCOMPARE(p.chosen(), std::string("mouse:left+right"));
        expect_no_recorder();
    }

    // The window's "Change trigger" opens the picker over it; Save goes
    // through the window's apply hook to the engine and the dashboard.
    void window_opens_the_picker_and_applies_the_choice() {
        // This test uses the window's own picker, so picker_ stays null and the helpers that read
        // it, such as click() and status(), cannot be used here.
        test::WindowFixture fixture;
        fixture.set_up();
        auto& w = fixture.open(true, "tiny", false);
        QTRY_VERIFY(w.controller().model_loaded());
        QTest::mouseClick(button(w.dashboard(), "change_trigger_button"), Qt::LeftButton);
        auto* picker = w.findChild<ui::TriggerPicker*>("trigger_picker");
        QVERIFY(picker);
        QVERIFY(picker->isVisible());
        QCOMPARE(picker->windowModality(), Qt::ApplicationModal);
        QCOMPARE(text_of(picker, "status_line"), QString::fromUtf8("Detected:  ctrl+shift+space  \u2713"));
        w.open_trigger_picker();  // a second request brings the same one forward
        QCOMPARE(w.findChildren<ui::TriggerPicker*>().size(), 1);
        // Becomes null when the dialog is deleted, so the wait after Save never touches the raw
        // pointer, which dangles from then on.
        QPointer<ui::TriggerPicker> guard = picker;
        button(picker, "use_mouse:x1")->click();
        // What a hold does is chosen here too, and stored before the trigger is armed.
        auto* hold = picker->findChild<QComboBox*>("picker_hold_menu");
        QVERIFY(hold && hold->isVisible());
        QCOMPARE(hold->currentText(), QString("give a command"));
        // findText() gives -1 for an unknown text, which would clear the selection. The menu's
        // "dictate while held" is stored as "dictate", as checked below.
        hold->setCurrentIndex(hold->findText("dictate while held"));
        button(picker, "save_trigger_button")->click();
        QTRY_VERIFY(guard.isNull());
        {
            // The engine's side may use the script from another thread; the inner block drops the
            // lock before the window is queried again.
            std::lock_guard lock(fixture.fakes.script->mutex);
            // One entry only: choosing the preset must not register anything, and Save registers
            // it once.
            QCOMPARE(fixture.fakes.script->set_triggers, std::vector<std::string>{"mouse:x1"});
        }
        QCOMPARE(w.controller().cfg()->get_string("trigger"), std::string("mouse:x1"));
        QCOMPARE(w.controller().cfg()->get_string("trigger_hold"), std::string("dictate"));
        QCOMPARE(text_of(w.dashboard(), "trigger_label"), QString("Mouse side button (back / thumb 1)"));
        fixture.tear_down();
    }
};

// The class is declared in this source file, so the generated moc code has to be included below
// for its Q_OBJECT parts to link.
int main(int argc, char** argv) { return loquanta::test::run_offscreen_tests<TriggerPickerLogic>(argc, argv); }

#include "test_trigger_picker.moc"
