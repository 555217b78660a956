// The settings view on the offscreen platform with scripted services: each
// control writes, saves and announces its key; the probe; the model
// manager's busy flag and progress; the updates card; and the dialogs'
// validation and outcomes, driven through the real widgets.
#include "dialog_driver.hpp"
#include "fake_settings_services.hpp"
#include "test_model.hpp"
#include "ui/model_folder/model_folder_import.hpp"
#include "qtest_app.hpp"
#include "support/http_peer.hpp"
#include "core/constants.hpp"
#include "support/scratch_dir.hpp"
#include "ui/settings/dialogs/bug_report_dialog.hpp"
#include "ui/settings/dialogs/install_dialog.hpp"
#include "ui/settings/dialogs/mode_edit_dialog.hpp"
#include "ui/settings/dialogs/modes_dialog.hpp"
#include "ui/settings/settings_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/stat_row.hpp"
#include "ui/widgets/toggle_switch.hpp"
#include "ui/window/task_runner.hpp"
#include "personal/modes.hpp"
#include "personal/snippets.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWheelEvent>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

using namespace loquanta;
using test::FakeSettingsServices;
using test::when_dialog;

namespace {

// Clicks a child button found by its object name, whatever its kind: push button, radio button or
// switch. The checks return from this helper only, so a missing or disabled button is recorded as
// a failure while the calling case runs on. A click that opens a modal dialog returns once the
// dialog has closed, which is why cases can compare the toast on the very next line.
void click(QWidget* root, const QString& name) {
    auto* b = root->findChild<QAbstractButton*>(name);
    QVERIFY2(b, qPrintable("no button " + name));
    QVERIFY2(b->isEnabled(), qPrintable("disabled " + name));
    b->click();
}

// A missing label gives a text with its name, so a failed comparison prints which label was not
// there instead of crashing on a null pointer.
QString label(QWidget* root, const QString& name) {
    auto* l = root->findChild<QLabel*>(name);
    return l ? l->text() : "<missing " + name + ">";
}

}  // namespace

// Drives one real SettingsView per case over a scratch data folder. The view gets scripted
// services, a task runner and callbacks that only record their names. A case scripts the fake,
// calls open(), clicks widgets by object name, then compares the toast, the recorded calls and the
// configuration read back from disk. Results of background work arrive through the event loop, so
// those checks use the QTRY macros, while effects of a click itself are compared at once.
class SettingsViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    // Shared with the view, so a case can script it before open(), change its answers between
    // clicks and read its counters afterwards.
    std::shared_ptr<FakeSettingsServices> fake_;
    // The view keeps using this runner, which is handed to it by reference, so it has to outlive
    // view_. The order of the members and the order of the resets in cleanup() both see to that.
    std::unique_ptr<ui::TaskRunner> tasks_;
    // The only owner, as the view has no parent. A second open() in a case destroys the first
    // view, and references to it end there.
    std::unique_ptr<ui::SettingsView> view_;
    // The same object the view works on: a case can change a value here behind the view's back, or
    // check what the view holds in memory against on_disk().
    core::ConfigPtr cfg_;
    // Each callback as one string, its name and then its arguments, in the order they came. It is
    // emptied per case, not per open().
    std::vector<std::string> calls_;
    // Stands in for the engine's model switch. While it is empty a switch is recorded but its
    // completion callback is dropped, so a case that waits for the outcome must set it.
    std::function<void(const std::string&, ui::SettingsActions::SwitchDone)> switcher_;

    // Saves the test's configuration first unless `save` is false.
    ui::SettingsView& open(const std::string& model = "tiny", bool save = true) {
        // Set even when nothing is saved: with save false the model is changed in memory only.
        cfg_->set("model", model);
        // Skipping the save leaves the file as some other holder of the configuration wrote it, so
        // that whatever changes on disk afterwards comes from the view.
        if (save) core::save_config(*cfg_);
        ui::SettingsActions a;
        // The navigation callbacks record and do nothing else. No view is rebuilt or replaced by
        // them, so a case may go on using its view after show_settings was called.
        a.show_dashboard = [this] { calls_.push_back("show_dashboard"); };
        a.show_history = [this] { calls_.push_back("show_history"); };
        a.show_settings = [this] { calls_.push_back("show_settings"); };
        a.open_trigger_picker = [this] { calls_.push_back("open_trigger_picker"); };
        // The argument follows the name after a space, so a case looks for "apply_mode_change
        // preview".
        a.apply_mode_change = [this](const std::string& m) { calls_.push_back("apply_mode_change " + m); };
        a.apply_behavior_change = [this](const std::string& k, bool v) {
            // The flag becomes 1 or 0 at the end, for example "apply_behavior_change beep 1".
            calls_.push_back("apply_behavior_change " + k + (v ? " 1" : " 0"));
        };
        a.on_learned = [this] { calls_.push_back("on_learned"); };
        a.on_snippets_changed = [this] { calls_.push_back("on_snippets_changed"); };
        a.reload_modes = [this] { calls_.push_back("reload_modes"); };
        a.switch_active_model = [this](const std::string& id, ui::SettingsActions::SwitchDone done) {
            calls_.push_back("switch " + id);
            // The completion callback is moved on to the case's switcher, which decides the
            // outcome and the thread it is reported from.
            if (switcher_) switcher_(id, std::move(done));
        };
        // The new view is built before the old one is destroyed, so for a moment both exist. A
        // reference from an earlier open() dangles after this line.
        view_ = std::make_unique<ui::SettingsView>(nullptr, cfg_, fake_, *tasks_, std::move(a));
        view_->resize(900, 700);
        // Shown, not just built: cases rely on real visibility, keyboard focus and laid-out sizes.
        view_->show();
        return *view_;
    }
    // Matches the whole string, arguments included, anywhere in the list. It says nothing about
    // how often or in which order the calls came.
    bool called(const std::string& what) const { return std::find(calls_.begin(), calls_.end(), what) != calls_.end(); }
    // Loads the file anew each time, so a value that was only set in memory does not pass for a
    // saved one.
    core::ConfigPtr on_disk() { return core::load_config(); }

private Q_SLOTS:
    // Qt Test runs this before every case and before every row of a data-driven one. The scratch
    // folder comes first because the configuration is loaded from it further down.
    void init() {
        data_ = std::make_unique<test::ScratchDataDir>();
        fake_ = std::make_shared<FakeSettingsServices>();
        tasks_ = std::make_unique<ui::TaskRunner>();
        cfg_ = core::load_config();
        calls_.clear();
        // A switcher left by the previous case captured that case's local thread by reference,
        // which no longer exists.
        switcher_ = nullptr;
    }
    // Also runs after a case that failed halfway. The gates are opened first, since a worker still
    // held at one would keep wait_all() waiting until its five seconds are over.
    void cleanup() {
        fake_->probe_gate.open();
        fake_->download_gate.open();
        fake_->install_gate.open();
        // The view goes while the runner still exists; then the runner is drained, and the scratch
        // folder is removed last so that late tasks still find it.
        view_.reset();
        QVERIFY(tasks_->wait_all(std::chrono::seconds(5)));
        tasks_.reset();
        data_.reset();
    }

    // One row per switch: its configuration key, the toast after the click and the callbacks the
    // click must cause. The click ends in "on" for all rows but snippets_enabled, which ends in
    // "off".
    void switches_save_their_key_and_tell_the_window_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("toast_on");
        // These calls must be among the recorded ones. Further calls go unnoticed, and an empty
        // list checks nothing about callbacks.
        QTest::addColumn<QStringList>("calls");
        // The key serves twice, as the row's name in the test output and as the value the test
        // fetches.
        auto row = [](const char* key, const char* toast, QStringList calls) {
            QTest::newRow(key) << QString(key) << QString::fromUtf8(toast) << calls;
        };
        row("per_app_modes", "Per-app modes ON \u2014 formatting adapts to your app.",
            {"apply_behavior_change per_app_modes 1"});
        row("translate_to_english", "Translate to English: ON", {});
        row("snippets_enabled", "Snippets disabled.", {"on_snippets_changed"});
        row("auto_cleanup", "AI auto-cleanup enabled.", {});
        row("beep", "Saved.", {"apply_behavior_change beep 1"});
        row("save_recordings", "Saved.", {"apply_behavior_change save_recordings 1"});
        // The one switch here with two callbacks: the behaviour change and the word that learned
        // corrections are affected.
        row("corrections_enabled", "Saved.", {"apply_behavior_change corrections_enabled 1", "on_learned"});
        row("auto_update_check", "Saved.", {});
        row("autostart", "Start at login enabled.", {});
    }
    void switches_save_their_key_and_tell_the_window() {
        QFETCH(QString, key);
        QFETCH(QString, toast_on);
        QFETCH(QStringList, calls);
        auto& v = open();
        auto* sw = v.findChild<QAbstractButton*>("switch_" + key);
        QVERIFY(sw);
        const bool before = sw->isChecked();
        // Start from the state whose flip the table describes.
        if (key == "snippets_enabled" ? !before : before) {
            // Signals are blocked so that this preparation does not run the view's handler, which
            // would save the key and record calls before the click under test. Example: beep
            // starting on is quietly set off, and the click turns it on, giving "beep 1". For
            // snippets_enabled it is the other way round: starting on, it is left alone and the
            // click turns it off.
            QSignalBlocker block(sw);
            sw->setChecked(!before);
        }
        sw->click();
        // Compared with the switch itself rather than with true, so the same check holds for the
        // row that ends in "off". Memory and file must both follow.
        QCOMPARE(cfg_->get_bool(key.toStdString()), sw->isChecked());
        QCOMPARE(on_disk()->get_bool(key.toStdString()), sw->isChecked());
        QCOMPARE(v.toast_text(), toast_on);
        QCOMPARE(v.toast_colour(), QString(ui::theme::OK));
        for (const QString& c : calls) QVERIFY2(called(c.toStdString()), qPrintable(c));
    }

    // The login entry and the stored key are separate results: when the first cannot be updated,
    // the key is saved as chosen all the same and the toast turns to the danger colour.
    void autostart_failure_still_stores_the_choice() {
        fake_->autostart_ok = false;
        auto& v = open();
        click(&v, "switch_autostart");
        QVERIFY(on_disk()->get_bool("autostart"));
        QCOMPARE(v.toast_text(), QString("Could not update the login setting."));
        QCOMPARE(v.toast_colour(), QString(ui::theme::DANGER));
    }

    // Covers the choices that are not plain switches. Each is saved in its own form, which can
    // differ from the widget's text: "off" for the live preview is stored as "batch", "German" as
    // "de", and "Auto-detect" as null.
    void mode_language_and_cleanup_level() {
        cfg_->set("language", nullptr);
        auto& v = open();
        click(&v, "mode_live_preview");
        QVERIFY(on_disk()->get_string("mode") == "preview");
        QVERIFY(called("apply_mode_change preview"));
        QVERIFY(v.toast_text().startsWith("Live-preview ON"));
        click(&v, "mode_off");
        QVERIFY(on_disk()->get_string("mode") == "batch");

        auto* menu = v.findChild<QComboBox*>("language_menu");
        QCOMPARE(menu->currentText(), QString("Auto-detect"));
        menu->setCurrentIndex(menu->findText("German"));
        QVERIFY(on_disk()->get_string("language") == "de");
        QCOMPARE(v.toast_text(), QString("Language set to German."));
        // Entry 0 is "Auto-detect". It must store a null, not an empty string or a word, which is
        // what is_null() tells apart.
        menu->setCurrentIndex(0);
        QVERIFY(on_disk()->get("language").is_null());

        auto* hold = v.findChild<QComboBox*>("trigger_hold_menu");
        QCOMPARE(hold->currentText(), QString("give a command"));
        hold->setCurrentIndex(hold->findText("dictate while held"));
        QVERIFY(on_disk()->get_string("trigger_hold") == "dictate");
        // The callback carries only a key and a flag, so for this text setting the 1 does not hold
        // the value; the value is in the configuration.
        QVERIFY(called("apply_behavior_change trigger_hold 1"));
        QCOMPARE(v.toast_text(), QString("Holding the trigger now means: dictate while held."));

        click(&v, "cleanup_high");
        QVERIFY(on_disk()->get_string("cleanup_level") == "high");
        QCOMPARE(v.toast_text(), QString("Cleanup aggressiveness: high."));
    }

    // A closed drop-down without the focus hands the wheel on to the page;
    // once it has the focus (a click, Tab) the wheel moves its choice.
    void drop_downs_leave_the_wheel_to_the_page() {
        // The starting point matters: the entry after English is Spanish, which is what one notch
        // has to reach at the end.
        cfg_->set("language", "en");
        auto& v = open();
        auto* menu = v.findChild<QComboBox*>("language_menu");
        // Qt's combo boxes take the focus from the wheel by default. With StrongFocus they get it
        // from a click or Tab only, otherwise the first notch over the box would already give it
        // the focus.
        QCOMPARE(menu->focusPolicy(), Qt::StrongFocus);
        auto wheel = [menu] {
            // An angle of -120 is one notch towards the user: Qt counts in eighths of a degree and
            // a usual notch is 15 degrees. The event is sent straight to the box, and its accepted
            // flag tells whether it was used.
            QWheelEvent e(QPointF(10, 10), menu->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(menu, &e);
            return e.isAccepted();
        };
        // Without the focus the notch is not accepted, and neither the shown choice nor the saved
        // one moves.
        QVERIFY(!wheel());
        QCOMPARE(menu->currentText(), QString("English"));
        QVERIFY(on_disk()->get_string("language") == "en");
        menu->setFocus();
        // The focus may arrive only after the event loop has run, and a notch sent before that
        // would be ignored as above.
        QTRY_VERIFY(menu->hasFocus());
        wheel();
        QCOMPARE(menu->currentText(), QString("Spanish"));
    }

    // Opens two views, one per kind of model. The text is read through view_ because the first
    // call's reference is not kept.
    void english_only_warning_follows_the_model() {
        QVERIFY(open("small.en").findChild<QLabel*>("english_only_warning"));
        const QString warning = label(view_.get(), "english_only_warning");
        QVERIFY(warning.contains("Active model (small.en) is English-only."));
        // It names only models the catalog offers.
        QVERIFY2(warning.contains("(e.g. large-v3, tiny, base or small)") && !warning.contains("medium"),
                 qPrintable(warning));
        // Translation switched on with that model: stored, and the toast says why nothing happens.
        view_->findChild<ui::ToggleSwitch*>("switch_translate_to_english")->click();
        // The choice is kept although it has no effect with this model, so it applies once a
        // multilingual model is in use. The toast is a warning, not the usual confirmation.
        QVERIFY(on_disk()->get_bool("translate_to_english"));
        QVERIFY2(view_->toast_text().contains("small.en is English-only"), qPrintable(view_->toast_text()));
        QCOMPARE(view_->toast_colour(), QString(ui::theme::WARN));
        // The same size without the ".en" suffix is multilingual, so the rebuilt view has no
        // warning label at all.
        QVERIFY(!open("small").findChild<QLabel*>("english_only_warning"));
    }

    // The rows are filled from a probe that runs in the background. Once the first row shows its
    // result the others are compared without waiting, as one probe result fills them all.
    void probe_fills_the_status_rows() {
        fake_->ai_up = true;
        cfg_->set("ai_model", "qwen2.5:3b");
        auto& v = open();
        QTRY_COMPARE(v.findChild<ui::StatRow*>("ai_status")->value_label()->text(), QString("Ready (qwen2.5:3b)"));
        QCOMPARE(v.findChild<ui::StatRow*>("cleanup_status")->value_label()->text(), QString("Ready"));
        QCOMPARE(v.findChild<ui::StatRow*>("gpu_status")->value_label()->text(), QString("Not installed"));
        // The button to set up AI editing is offered only while it is not ready, so it must be
        // absent here.
        QVERIFY(!v.findChild<QPushButton*>("enable_ai"));
        // No installer in this build: no button that can only fail, a hint instead.
        QVERIFY(!v.findChild<QPushButton*>("enable_gpu"));
        QVERIFY(v.findChild<QLabel*>("gpu_hint"));
    }

    // A probe that throws must still end in definite texts. The rows show the "not there" state
    // instead of staying as they were before the probe.
    void failed_probe_falls_back() {
        fake_->probe_throws = true;
        auto& v = open();
        QTRY_COMPARE(v.findChild<ui::StatRow*>("ai_status")->value_label()->text(),
                     QString("Not recommended for this PC"));
        QCOMPARE(v.findChild<ui::StatRow*>("cleanup_status")->value_label()->text(), QString("Not set up"));
        QCOMPARE(v.findChild<ui::StatRow*>("gpu_status")->value_label()->text(), QString("Not installed"));
    }

    // Passes when nothing touches the destroyed view. The closed gate keeps the probe unfinished
    // until the view is gone, so its result is sure to come too late.
    void probe_result_after_leaving_is_dropped() {
        fake_->probe_gate.close();
        open();
        view_.reset();  // the user left the view
        fake_->probe_gate.open();
        // The probe itself is not cancelled by leaving the view: it runs to its end, and only its
        // result is dropped.
        QTRY_COMPARE(fake_->probes_finished.load(), 1);
        QVERIFY(tasks_->wait_all(std::chrono::seconds(5)));
        QTest::qWait(20);  // the dropped post would have run here
    }

    // The promise of local processing may be shown only for the local provider. With "openai"
    // configured the hint has to name OpenAI instead.
    void ai_hint_names_the_cloud_provider() {
        QVERIFY(open().findChild<QLabel*>("ai_hint")->text().contains("Runs 100% locally"));
        cfg_->set("ai_provider", "openai");
        auto* hint = open().findChild<QLabel*>("ai_hint");
        QVERIFY(!hint->text().contains("100% locally"));
        QVERIFY(hint->text().contains("OpenAI"));
    }

    void failed_ai_setup_leaves_ai_editing_off() {
        cfg_->set("ai_edit", false);
        auto& v = open();
        QTRY_VERIFY(v.findChild<QPushButton*>("enable_ai"));
        // Registered before the click, because the click does not return while the dialog is open:
        // the handler runs inside the dialog's own event loop. Closing is possible only when the
        // set-up has ended, so the wait for the enabled button is a wait for the outcome.
        when_dialog("ai_setup_dialog", [](QDialog* d) {
            QTRY_VERIFY(d->findChild<QPushButton*>("close_button")->isEnabled());
            QVERIFY(d->findChild<QPlainTextEdit*>("install_log")->toPlainText().contains(
                QString::fromUtf8("\u2717 Ollama could not be started.")));
            d->findChild<QPushButton*>("close_button")->click();
        });
        click(&v, "enable_ai");
        // The key is written only after a successful set-up. The settings are shown again in
        // either case, so that the status rows are fresh.
        QVERIFY(!on_disk()->get_bool("ai_edit"));
        QVERIFY(called("show_settings"));
    }

    // Goes through the same button twice. Cancelling the question changes nothing and opens no
    // set-up; confirming it runs the set-up, and its success switches the provider to "ollama" and
    // turns AI editing on.
    void ai_setup_asks_before_replacing_a_cloud_provider() {
        cfg_->set("ai_provider", "anthropic");
        fake_->ai_result = {true, "Ready."};
        auto& v = open();
        QTRY_VERIFY(v.findChild<QPushButton*>("enable_ai"));
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("cancel_button")->click(); });
        click(&v, "enable_ai");
        QVERIFY(on_disk()->get_string("ai_provider") == "anthropic");
        QVERIFY(!called("show_settings"));

        // Both handlers are in place before the click, since the two dialogs follow each other
        // within that one call.
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("confirm_button")->click(); });
        when_dialog("ai_setup_dialog", [](QDialog* d) {
            QTRY_VERIFY(d->findChild<QPushButton*>("close_button")->isEnabled());
            d->findChild<QPushButton*>("close_button")->click();
        });
        click(&v, "enable_ai");
        QVERIFY(on_disk()->get_string("ai_provider") == "ollama");
        QVERIFY(on_disk()->get_bool("ai_edit"));
        QVERIFY(called("apply_behavior_change ai_edit 1"));
    }

    // Closing the install dialog early leaves the install running; a second
    // one is refused until it ends.
    void gpu_install_runs_once_at_a_time() {
        fake_->gpu_installer = true;
        // Holds the fake install unfinished, so that the dialog can be closed and the button
        // pressed again while it runs.
        fake_->install_gate.close();
        auto& v = open();
        QTRY_VERIFY(v.findChild<QPushButton*>("enable_gpu"));
        when_dialog("gpu_install_dialog", [](QDialog* d) {
            // Waits for the first log line, which proves the install has really started before the
            // dialog is dismissed.
            QTRY_VERIFY(d->findChild<QPlainTextEdit*>("install_log")->toPlainText().contains("Collecting"));
            QVERIFY(!d->findChild<QPushButton*>("close_button")->isEnabled());
            d->reject();  // the window manager's close while the install runs
        });
        click(&v, "enable_gpu");
        // Here this is only recorded, so v is still the same view and can be clicked again.
        QVERIFY(called("show_settings"));
        click(&v, "enable_gpu");  // no dialog opens: the first install still runs
        QCOMPARE(v.toast_text(), QString("The GPU runtime install is still running. Please wait for it to finish."));
        QCOMPARE(fake_->gpu_installs.load(), 1);
        fake_->install_gate.open();
        // The running state belongs to the dialog class, not to one dialog, which is how it
        // outlives the dialog closed above and blocks a second install from any view.
        QTRY_VERIFY(!ui::InstallDialog::gpu_install_running());
        when_dialog("gpu_install_dialog", [](QDialog* d) {
            QTRY_VERIFY(d->findChild<QPushButton*>("close_button")->isEnabled());
            d->findChild<QPushButton*>("close_button")->click();
        });
        click(&v, "enable_gpu");
        // Exactly two: the refused click in between did not start one.
        QCOMPARE(fake_->gpu_installs.load(), 2);
    }

    // Follows one snippet through its life: refused while incomplete, added, disabled in the file,
    // edited and deleted. Rows are named by their index, so the single snippet is always number 0.
    void snippets_add_edit_delete_and_clear() {
        auto& v = open();
        click(&v, "clear_snippets");  // nothing to clear: no dialog
        QCOMPARE(v.toast_text(), QString("No snippets to clear."));
        QVERIFY(v.findChild<QLabel*>("no_snippets"));

        when_dialog("snippet_dialog", [](QDialog* d) {
            // The spaces around the trigger are there to be trimmed: the row must show "brb".
            d->findChild<QLineEdit*>("snippet_trigger")->setText("  brb ");
            d->findChild<QPushButton*>("save_button")->click();  // the expansion is empty
            // A refused save leaves the dialog open with what was typed, so the same dialog is
            // completed and saved below.
            QCOMPARE(d->findChild<QLabel*>("snippet_warning")->text(), QString("Trigger and expansion can't be empty."));
            QVERIFY(d->isVisible());
            d->findChild<QLineEdit*>("snippet_expansion")->setText("be right back, with a rather long expansion text");
            d->findChild<QPushButton*>("save_button")->click();
        });
        click(&v, "add_snippet");
        QTRY_COMPARE(label(&v, "snippet_trigger_0"), QString("brb"));
        // The row shows the first 40 characters and an ellipsis. The text has 48, so the cut falls
        // inside "expansion". The stored snippet is not shortened by this.
        QCOMPARE(label(&v, "snippet_expansion_0"), QString::fromUtf8("be right back, with a rather long expans\u2026"));
        for (const char* name : {"snippet_trigger_0", "snippet_expansion_0"})  // the user's text, never markup
            QCOMPARE(v.findChild<QLabel*>(name)->textFormat(), Qt::PlainText);
        QCOMPARE(v.toast_text(), QString("Saved."));
        QVERIFY(called("on_snippets_changed"));

        // A disabled snippet saved from the editor comes back enabled.
        util::Json list = personal::load_snippets();
        list[0]["enabled"] = false;
        personal::save_snippets(list);
        // The file was changed behind the view, so a new view is opened to read it. The reference
        // v must not be used from here on.
        view_.reset();
        auto& w = open();
        when_dialog("snippet_dialog", [](QDialog* d) {
            QCOMPARE(d->windowTitle(), QString("Edit snippet"));
            d->findChild<QLineEdit*>("snippet_expansion")->setText("back soon");
            d->findChild<QPushButton*>("save_button")->click();
        });
        click(&w, "snippet_edit_0");
        QTRY_COMPARE(label(&w, "snippet_expansion_0"), QString("back soon"));
        // Only the expansion was edited, yet the flag is true again: saving from the editor writes
        // the snippet as enabled.
        QVERIFY(personal::load_snippets()[0]["enabled"] == util::Json(true));

        when_dialog("confirm_dialog", [](QDialog* d) {
            QCOMPARE(d->windowTitle(), QString("Delete this snippet?"));
            // A deletion is marked as destructive through the button's "kind" property, from which
            // the theme takes its look.
            QCOMPARE(d->findChild<QPushButton*>("confirm_button")->property("kind").toString(), QString("danger"));
            d->findChild<QPushButton*>("confirm_button")->click();
        });
        click(&w, "snippet_delete_0");
        QTRY_VERIFY(w.findChild<QLabel*>("no_snippets"));
        QVERIFY(personal::load_snippets().empty());
    }

    // Viewing is a plain callback, while both clearing buttons ask first. Clearing learned words
    // also tells the window, which may hold them in use.
    void history_buttons() {
        auto& v = open();
        click(&v, "view_history");
        QVERIFY(called("show_history"));
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("confirm_button")->click(); });
        click(&v, "clear_history");
        QCOMPARE(fake_->history_clears.load(), 1);
        QCOMPARE(v.toast_text(), QString("History cleared."));
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("confirm_button")->click(); });
        click(&v, "clear_learned");
        QCOMPARE(v.toast_text(), QString("Learned words cleared."));
        QVERIFY(called("on_learned"));
    }

    // A row is decided by two facts, whether the model is active and whether its files are
    // present. Active and present gives "In use" with no way to delete it, present alone gives
    // "Use", and absent gives "Download".
    void model_rows_show_state() {
        fake_->downloaded = {"tiny.en", "base.en"};
        auto& v = open("tiny.en");
        QCOMPARE(label(&v, "in_use_tiny.en"), QString("In use"));
        QCOMPARE(label(&v, "badge_tiny.en"), QString("Active"));
        QVERIFY(!v.findChild<QPushButton*>("delete_tiny.en"));
        QVERIFY(v.findChild<QPushButton*>("use_base.en"));
        QCOMPARE(label(&v, "badge_base.en"), QString("Installed"));
        QVERIFY(label(&v, "details_base.en").endsWith(QString::fromUtf8(" \u00b7 74.6 MB on disk")));
        QVERIFY(v.findChild<QPushButton*>("download_small.en"));

        // The active model without its files: a download, never "In use".
        auto& missing = open("small.en");
        // This second open() destroyed the view behind v, so everything from here on asks the new
        // one.
        QCOMPARE(label(&missing, "badge_small.en"), QString("Active"));
        QVERIFY(missing.findChild<QPushButton*>("download_small.en"));
        QVERIFY(!missing.findChild<QLabel*>("in_use_small.en"));
    }

    // Enter in a dialog's text entry presses its action, which checks the
    // input first; it never cancels what was typed.
    void enter_presses_the_dialog_action() {
        // Sends a real key press to the field, so the dialog's default button handling is what is
        // tested. Single-line fields are used throughout, as Return in a multi-line one types a
        // new line.
        auto enter = [](QWidget* field) { QTest::keyClick(field, Qt::Key_Return); };
        auto& v = open();
        when_dialog("snippet_dialog", [enter](QDialog* d) {
            auto* trigger = d->findChild<QLineEdit*>("snippet_trigger");
            trigger->setText("omw");
            // The expansion is still empty: Enter has to run the same check as the Save button and
            // leave the dialog open.
            enter(trigger);
            QCOMPARE(d->findChild<QLabel*>("snippet_warning")->text(), QString("Trigger and expansion can't be empty."));
            QVERIFY(d->isVisible());
            auto* expansion = d->findChild<QLineEdit*>("snippet_expansion");
            expansion->setText("on my way");
            enter(expansion);
        });
        click(&v, "add_snippet");
        QTRY_COMPARE(label(&v, "snippet_trigger_0"), QString("omw"));

        fake_->report_statuses = {"sent"};
        when_dialog("bug_report_dialog", [enter](QDialog* d) {
            d->findChild<QPlainTextEdit*>("report_message")->setPlainText("It pastes twice.");
            auto* email = d->findChild<QLineEdit*>("report_email");
            email->setText("me@example.org");
            // Enter in the address field sends the report, which closes the dialog and lets the
            // click below return.
            enter(email);
        });
        click(&v, "report_bug");
        QCOMPARE(v.toast_text(), QString::fromUtf8("Thanks \u2014 your report was sent."));
        QCOMPARE(fake_->sent_bodies.size(), std::size_t(1));

        // A null mode means a new one. The dialog is only shown, not run modally, so the keys are
        // sent directly and the result is read from it before it is deleted.
        auto* mode = new ui::ModeEditDialog(nullptr, nullptr);
        mode->show();
        mode->findChild<QPlainTextEdit*>("mode_prompt")->setPlainText("Formal.");
        auto* name = mode->findChild<QLineEdit*>("mode_name");
        name->setText("Mail");
        enter(name);
        QVERIFY(mode->result_value());
        QCOMPARE(QString::fromStdString((*mode->result_value())["name"].get<std::string>()), QString("Mail"));
        delete mode;
    }

    // Each kind's default height; a caller's size wins; no label is clipped.
    void buttons_keep_the_callers_size_and_their_whole_label() {
        // The parent of the four buttons, so it owns them and is shown before their heights are
        // read.
        QWidget host;
        const struct {
            QPushButton* button;
            int height;
        } kinds[] = {{ui::accent_button(&host, "Use"), 40}, {ui::secondary_button(&host, "Download"), 40},
                     {ui::ghost_button(&host, "Edit"), 32}, {ui::danger_button(&host, "Delete"), 36}};
        host.show();
        for (const auto& k : kinds) QCOMPARE(k.button->height(), k.height);

        personal::save_snippets({{{"trigger", "brb"}, {"expansion", "be right back"}, {"enabled", true}}});
        auto& v = open();
        auto* del = v.findChild<QPushButton*>("snippet_delete_0");
        // This is a danger button, 36 high by default. The 28 set by the snippet row has to win.
        QCOMPARE(del->size(), QSize(66, 28));
        QCOMPARE(v.findChild<QPushButton*>("add_snippet")->size(), QSize(140, 34));
        QCOMPARE(v.findChild<QPushButton*>("clear_snippets")->height(), 34);  // its row's height
        // Looks at every button of the view that is visible and has a text, so a button added
        // later is checked too.
        for (QPushButton* b : v.findChildren<QPushButton*>()) {
            if (!b->isVisible() || b->text().isEmpty()) continue;
            QStyleOptionButton opt;
            // initFrom() copies only the widget's general state, so the text has to be set by
            // hand. The style then gives the area left for the label inside border and padding,
            // and the label's full advance must fit into it.
            opt.initFrom(b);
            opt.text = b->text();
            const QRect inside = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
            QVERIFY2(inside.width() >= b->fontMetrics().horizontalAdvance(b->text()),
                     qPrintable(QString("%1: %2 px for \"%3\"").arg(b->objectName()).arg(inside.width()).arg(b->text())));
        }
    }

    // The closed gate keeps the download in flight while the rest of the view is tried out, then
    // lets it finish. The busy flag must refuse other model actions without starting anything.
    void download_progress_and_busy_gating() {
        fake_->downloaded = {"tiny.en", "base.en"};
        fake_->download_gate.close();
        // Each step is a fraction, the bytes so far and the total. The bar counts in thousandths,
        // so 0.5 becomes 500. The last step falls back to 0.2, which would be 200, and must be
        // ignored.
        fake_->progress_script = {{0.1, 0, 0}, {0.5, 50000000, 100000000}, {0.2, 20000000, 100000000}};
        auto& v = open("tiny.en");
        click(&v, "download_small.en");
        QVERIFY(v.busy());
        QTRY_COMPARE(v.findChild<QProgressBar*>("progress_small.en")->value(), 500);
        QCOMPARE(v.toast_text(), QString::fromUtf8("Downloading small.en\u2026 50%  \u00b7  50 MB / 100 MB"));
        // Gives the lower report time to arrive; without the wait the next line could pass before
        // it was delivered.
        QTest::qWait(30);
        QCOMPARE(v.findChild<QProgressBar*>("progress_small.en")->value(), 500);  // never backwards
        QVERIFY(!v.findChild<QPushButton*>("download_small.en")->isEnabled());

        // This button is still enabled, as the helper checks, so the refusal comes from the busy
        // flag and is explained by a toast.
        click(&v, "download_medium.en");
        QCOMPARE(v.toast_text(), QString("Please wait for the current operation to finish."));
        click(&v, "use_base.en");  // does nothing while busy: no confirm dialog opens
        QVERIFY(!QApplication::activeModalWidget());
        // Still only the first download, so neither of the two clicks above reached the services.
        QCOMPARE(fake_->downloads.load(), 1);

        fake_->download_gate.open();
        QTRY_COMPARE(v.toast_text(), QString("small.en downloaded."));
        QVERIFY(!v.busy());
        QTRY_VERIFY(v.findChild<QPushButton*>("use_small.en"));
    }

    // Cancel stops the download in flight; the row is rebuilt with its Download button.
    void download_is_cancelled() {
        // The gate stays closed until the download has been cancelled, so it can end only through
        // Cancel and not by finishing in the meantime.
        fake_->download_gate.close();
        fake_->progress_script = {{0.4, 40000000, 100000000}};
        auto& v = open("tiny.en");
        click(&v, "download_base.en");
        QTRY_COMPARE(v.findChild<QProgressBar*>("progress_base.en")->value(), 400);
        click(&v, "cancel_base.en");
        QTRY_COMPARE(v.toast_text(), QString("Download of base.en cancelled."));
        QVERIFY(!v.busy());
        QTRY_VERIFY(v.findChild<QPushButton*>("download_base.en") && v.findChild<QPushButton*>("download_base.en")->isEnabled());
        QVERIFY(!v.findChild<QPushButton*>("cancel_base.en"));
    }

    // "Use a model folder…": checked, used where it is, switched to, and then
    // listed in the manager as the active model.
    void model_folder_is_used_and_listed() {
        namespace fs = std::filesystem;
        const fs::path folder = data_->path() / "mine" / "whisper-micro";
        asr::testmodel::Options o;
        o.out = folder;
        asr::testmodel::write_test_model(o);
        // Declared outside the switcher, which fills it by reference, so that the case can join
        // it. A std::thread destroyed while joinable ends the program.
        std::thread worker;
        switcher_ = [&worker](const std::string&, ui::SettingsActions::SwitchDone done) {
            worker = std::thread([done] {
                engine::ModelInfo info;
                info.device = "cpu";
                done(true, info, {});
            });
        };
        auto& v = open("tiny.en");
        ui::FolderImportHooks hooks;
        // The hooks take the place of the folder chooser and of the question how to use the
        // folder, so no dialog has to be driven.
        hooks.pick = [folder](QWidget*) { return std::optional<fs::path>(folder); };
        hooks.choose_use = [](QWidget*, const fs::path&) { return std::optional(ui::FolderUse::InPlace); };
        v.set_folder_hooks(hooks);
        click(&v, "use_model_folder_button");
        // A folder is identified by its full path, both in the switch request and in the saved
        // configuration. The texts for the user show only its last part, "whisper-micro".
        QTRY_VERIFY(called("switch " + folder.string()));
        QTRY_COMPARE(v.toast_text(), QString("Now using Model folder: whisper-micro (cpu)."));
        worker.join();
        QTRY_VERIFY(v.findChild<QLabel*>("folder_model_label"));
        QCOMPARE(v.findChild<QLabel*>("folder_model_label")->text(), QString("Model folder: whisper-micro"));
        QCOMPARE(cfg_->get_string("model"), folder.string());
    }

    void download_without_total_and_failure() {
        fake_->download_gate.close();
        // The total is 0, so unknown. The bar still follows the fraction, 0.3 becoming 300, but
        // the toast leaves out percentage and sizes.
        fake_->progress_script = {{0.3, 300, 0}};
        fake_->download_error = "hub unreachable";
        auto& v = open("tiny.en");
        click(&v, "download_base.en");
        QTRY_COMPARE(v.findChild<QProgressBar*>("progress_base.en")->value(), 300);
        QCOMPARE(v.toast_text(), QString::fromUtf8("Downloading base.en\u2026"));
        // Only now does the download end, with the scripted error. The text of the error must
        // reach the toast unchanged.
        fake_->download_gate.open();
        QTRY_COMPARE(v.toast_text(), QString("Download failed: hub unreachable"));
        QCOMPARE(v.toast_colour(), QString(ui::theme::DANGER));
        // Rebuilt: a fresh Download button, enabled, and no bar.
        QTRY_VERIFY(v.findChild<QPushButton*>("download_base.en") && v.findChild<QPushButton*>("download_base.en")->isEnabled());
    }

    // The engine reports a switch from its own thread, so the view has to carry the result over to
    // the GUI thread before touching widgets. Both outcomes are tried in one view, success and
    // then failure.
    void switch_completes_from_another_thread() {
        fake_->downloaded = {"tiny.en", "base.en"};
        std::thread worker;
        switcher_ = [&worker](const std::string&, ui::SettingsActions::SwitchDone done) {
            worker = std::thread([done] {
                // Keeps the switch open long enough for the busy flag and the "Switching" toast to
                // be seen before the result comes.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                engine::ModelInfo info;
                info.device = "cpu";
                done(true, info, {});
            });
        };
        auto& v = open("tiny.en");
        when_dialog("confirm_dialog", [](QDialog* d) {
            QCOMPARE(d->windowTitle(), QString("Switch active model?"));
            d->findChild<QPushButton*>("confirm_button")->click();
        });
        click(&v, "use_base.en");
        QVERIFY(v.busy());
        QCOMPARE(v.toast_text(), QString::fromUtf8("Switching to base.en and reloading\u2026"));
        QTRY_COMPARE(v.toast_text(), QString("Now using base.en (cpu)."));
        // Joined before the failing switcher below assigns a new thread to the same variable;
        // assigning over a joinable thread ends the program.
        worker.join();
        QVERIFY(!v.busy());
        QVERIFY(cfg_->get_string("model") == "base.en");
        QTRY_VERIFY(v.findChild<QLabel*>("in_use_base.en"));
        QVERIFY(v.findChild<QPushButton*>("use_tiny.en"));

        // A failed switch says why and rebuilds the rows.
        switcher_ = [&worker](const std::string&, ui::SettingsActions::SwitchDone done) {
            worker = std::thread([done] { done(false, {}, "model.bin is damaged"); });
        };
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("confirm_button")->click(); });
        click(&v, "use_tiny.en");
        QTRY_COMPARE(v.toast_text(), QString("Could not load tiny.en: model.bin is damaged"));
        worker.join();
        // A failure has to clear the busy flag as well, or the model manager would refuse every
        // later action.
        QVERIFY(!v.busy());
    }

    void delete_model_rebuilds_rows() {
        fake_->downloaded = {"tiny.en", "base.en"};
        auto& v = open("tiny.en");
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("confirm_button")->click(); });
        click(&v, "delete_base.en");
        // Read right after the click: the deletion is done by the time the confirmed click
        // returns. The list must hold this model alone.
        QVERIFY(fake_->deleted == std::vector<std::string>{"base.en"});
        QCOMPARE(v.toast_text(), QString("base.en deleted."));
        QTRY_VERIFY(v.findChild<QPushButton*>("download_base.en"));
    }

    // Walks one button through its outcomes by changing the fake between clicks. The button has to
    // be usable again after each of them, which the next click checks through the helper.
    void update_check_outcomes() {
        auto& v = open();
        fake_->check.status = "up_to_date";
        click(&v, "check_updates");
        QTRY_COMPARE(v.toast_text(), QString("You're on the latest version (1.1.0)."));
        QVERIFY(v.findChild<QPushButton*>("check_updates")->isEnabled());

        // Without an installer hand-off: report and open the release page, download nothing.
        fake_->check.status = "update_available";
        fake_->check.version = "1.2.0";
        fake_->check.info = support::UpdateInfo{"1.2.0", "https://example.test/setup.exe", "ab", {}, "", false, {}, ""};
        click(&v, "check_updates");
        QTRY_VERIFY(!v.busy());
        // The release page is opened once and nothing else is, since without a hand-off the view
        // has no use for an installer.
        QVERIFY(fake_->opened_urls == std::vector<std::string>{support::RELEASE_PAGE_URL});
        QVERIFY(v.toast_text().startsWith("Version 1.2.0 is available"));

        // With a hand-off: a download that does not verify, then a launch that fails.
        fake_->handoff = true;
        click(&v, "check_updates");
        QTRY_COMPARE(v.toast_text(), QString("Update download failed or did not verify."));
        QVERIFY(v.findChild<QPushButton*>("check_updates")->isEnabled());
        // From here the download yields a file, so the outcome moves on to the next step, the
        // launch, which is made to fail.
        fake_->installer_path = "/tmp/Loquanta-Setup.exe";
        fake_->launch_ok = false;
        click(&v, "check_updates");
        QTRY_VERIFY(v.toast_text().startsWith("Could not start the installer."));

        fake_->check.status = "error";
        fake_->check.error = "timed out";
        click(&v, "check_updates");
        QTRY_COMPARE(v.toast_text(), QString("Update check failed: timed out"));
    }

    void open_log_without_a_log_opens_the_data_folder() {
        auto& v = open();
        click(&v, "open_log");
        // The scratch folder has no log file yet, so the folder itself is opened instead of a file
        // that does not exist.
        QVERIFY(fake_->opened_folders == std::vector<std::string>{core::DATA_DIR().string()});
    }

    void bug_report_shows_what_it_sends() {
        // One answer per send: the first attempt fails and the retry in the same dialog succeeds.
        fake_->report_statuses = {"failed", "sent"};
        auto& v = open();
        when_dialog("bug_report_dialog", [this](QDialog* d) {
            auto* dialog = static_cast<ui::BugReportDialog*>(d);
            // Spaces and line breaks alone count as no message, so the send is refused before
            // anything reaches the services.
            d->findChild<QPlainTextEdit*>("report_message")->setPlainText("   \n ");
            d->findChild<QPushButton*>("send_button")->click();
            QCOMPARE(d->findChild<QLabel*>("report_status")->text(), QString("Please describe the problem first."));
            QVERIFY(fake_->sent_bodies.empty());

            d->findChild<QPlainTextEdit*>("report_message")->setPlainText("The paste lands twice.");
            d->findChild<QLineEdit*>("report_email")->setText(" me@example.org ");
            const QString shown = d->findChild<QPlainTextEdit*>("report_preview")->toPlainText();
            QVERIFY(shown.contains("os: TestOS 1"));
            // The preview has to follow the check box at once, as it is the user's only view of
            // what will leave the machine.
            d->findChild<QCheckBox*>("include_diagnostics")->setChecked(false);
            const QString without = d->findChild<QPlainTextEdit*>("report_preview")->toPlainText();
            QVERIFY(!without.contains("TestOS"));
            // The preview and the text to be sent must be the same string; the check after the
            // send confirms it with the body the service received.
            QVERIFY(without.toStdString() == dialog->outgoing_text());
            d->findChild<QPushButton*>("send_button")->click();
            QTRY_COMPARE(d->findChild<QLabel*>("report_status")->text(),
                         QString("Couldn't send. Please try again or email us directly."));
            QVERIFY(fake_->sent_bodies.at(0) == without.toStdString());  // exactly what was shown
            d->findChild<QPushButton*>("send_button")->click();         // the retry succeeds and closes
        });
        click(&v, "report_bug");
        QCOMPARE(v.toast_text(), QString::fromUtf8("Thanks \u2014 your report was sent."));

        // Cancelling after a failed send reports the failure.
        fake_->report_statuses = {"failed"};
        fake_->sent_bodies.clear();
        cfg_->set("bug_report_email", "");
        when_dialog("bug_report_dialog", [](QDialog* d) {
            d->findChild<QPlainTextEdit*>("report_message")->setPlainText("Crash on start.");
            d->findChild<QPushButton*>("send_button")->click();
            // The button is enabled again once the send has ended. Cancelling earlier would close
            // the dialog before the failure was known.
            QTRY_VERIFY(d->findChild<QPushButton*>("send_button")->isEnabled());
            d->findChild<QPushButton*>("cancel_button")->click();
        });
        click(&v, "report_bug");
        // After a cancel the toast depends on the last attempt: a failed send is reported instead
        // of passing silently.
        QCOMPARE(v.toast_text(), QString("Couldn't send; please email the developer."));
    }

    void mode_editor_validation() {
        // The "extra" key is one the editor does not know. It is missing from the expected result
        // below, while "tone" is carried over.
        const util::Json def = {{"name", "Default"}, {"enabled", true}, {"apps", util::Json::array()},
                                {"prompt", "Plain."}, {"tone", "neutral"}, {"extra", 1}};
        auto* d = new ui::ModeEditDialog(nullptr, &def);
        QVERIFY(!d->findChild<QLineEdit*>("mode_name")->isEnabled());
        // Setting the text from code works even on a disabled field, so this shows that the result
        // keeps the name "Default" whatever the field says.
        d->findChild<QLineEdit*>("mode_name")->setText("Renamed");
        // The list is split at the commas, each part trimmed and put in lower case and blank parts
        // dropped, leaving "slack.exe" and "discord.exe".
        d->findChild<QLineEdit*>("mode_apps")->setText(" Slack.EXE, ,discord.exe ");
        d->findChild<QPlainTextEdit*>("mode_prompt")->setPlainText("  ");
        d->findChild<QPushButton*>("save_button")->click();
        QCOMPARE(d->findChild<QLabel*>("mode_warning")->text(), QString("Prompt can't be empty."));
        // A refused save leaves no result, so a caller cannot mistake it for an edited mode.
        QVERIFY(!d->result_value());
        d->findChild<QPlainTextEdit*>("mode_prompt")->setPlainText(" Casual. ");
        d->findChild<QPushButton*>("save_button")->click();
        const util::Json expected = {{"name", "Default"}, {"enabled", true}, {"apps", {"slack.exe", "discord.exe"}},
                                     {"prompt", "Casual."}, {"tone", "neutral"}};
        // Compared as text so that a failure prints both modes in full.
        QCOMPARE(QString::fromStdString(d->result_value()->dump()), QString::fromStdString(expected.dump()));
        delete d;

        auto* fresh = new ui::ModeEditDialog(nullptr, nullptr);
        // The prompt is filled in so that the missing name is the only reason for the refusal.
        fresh->findChild<QPlainTextEdit*>("mode_prompt")->setPlainText("x");
        fresh->findChild<QPushButton*>("save_button")->click();
        QCOMPARE(fresh->findChild<QLabel*>("mode_warning")->text(), QString("Name can't be empty."));
        delete fresh;
    }

    void modes_dialog_saves_and_protects_default() {
        const auto path = personal::modes_path();
        auto& v = open();
        when_dialog("modes_dialog", [](QDialog* d) {
            auto* modes = static_cast<ui::ModesDialog*>(d);
            // The place of the default mode is looked up by name, since its index is not fixed.
            int def = -1;
            for (int i = 0; i < static_cast<int>(modes->modes().size()); ++i)
                if (modes->modes()[static_cast<std::size_t>(i)]["name"] == "Default") def = i;
            QVERIFY(def >= 0);
            QVERIFY(!d->findChild<QPushButton*>(QString("mode_delete_%1").arg(def))->isEnabled());
            const std::size_t before = modes->modes().size();
            // Nested inside the outer handler: the confirmation opens on top of the modes dialog,
            // from the call on the next line.
            when_dialog("confirm_dialog", [](QDialog* c) { c->findChild<QPushButton*>("confirm_button")->click(); });
            // Picks a mode that is not the default one: row 1 if the default is in row 0,
            // otherwise row 0.
            modes->delete_mode(def == 0 ? 1 : 0);
            QVERIFY(modes->modes().size() == before - 1);
            QVERIFY(modes->changed());
            d->findChild<QPushButton*>("done_button")->click();
        });
        click(&v, "manage_modes");
        // The toast and the reload follow from the dialog's changed flag, checked above, once
        // "Done" has closed it.
        QCOMPARE(v.toast_text(), QString("Modes updated."));
        QVERIFY(called("reload_modes"));
        QVERIFY(std::filesystem::exists(path));
    }

    // The window and the background runtime each hold the configuration and
    // save it: a trigger changed in the window while the runtime's update
    // check runs survives the check's save, and a setting saved afterwards
    // keeps the time of the check.
    void trigger_change_survives_a_concurrent_update_check() {
        LOQUANTA_QREQUIRE_RIG("tls_ca");
        test::HttpPeer peer{test::HttpPeer::Options{.tls = true}};
        test::PeerReply slow = test::PeerReply::json({{"version", "1.0.0"}, {"url", peer.url("/setup.exe")},
                                                      {"sha256", std::string(64, 'a')}});
        // The answer is held back for 0.4 seconds, which leaves room to save the new trigger while
        // the check is waiting.
        slow.delay = 0.4;
        peer.route("GET", "/latest.json", slow);
        ::setenv("LOQUANTA_CA_BUNDLE", peer.ca_bundle().c_str(), 1);
        cfg_->set("update_manifest_url", peer.url("/latest.json"));
        // Starts at zero so that any time stamp written by the check is recognised as larger.
        cfg_->set("last_update_check", 0);
        cfg_->set("trigger", "ctrl+shift+space");
        core::save_config(*cfg_);
        // Loaded before the trigger changes, so this copy still says "ctrl+shift+space" when the
        // check saves. Were it written out whole, the new trigger would be lost.
        auto runtime_cfg = core::load_config();  // what the background runtime holds
        std::thread check([runtime_cfg] { support::check_for_updates(*runtime_cfg, false); });
        // The request has reached the server, so the check is past its start and now waits for the
        // answer; only then is the trigger saved.
        QTRY_VERIFY(!peer.requests().empty());
        cfg_->set("trigger", "f9");  // the window's trigger picker saves the whole file
        core::save_config(*cfg_);
        // After the join the check's own save is on disk, and the file holds the work of both
        // sides.
        check.join();
        ::unsetenv("LOQUANTA_CA_BUNDLE");
        QVERIFY(on_disk()->get_string("trigger") == "f9");
        const double checked = on_disk()->get_number("last_update_check");
        QVERIFY(checked > 0);
        // A settings switch saves its key alone and leaves the runtime's key be.
        auto& v = open("tiny", false);
        click(&v, "switch_beep");
        // The view's configuration still has 0 for this key, as the check stamped another copy.
        // Saving all of it would put the 0 back; saving the one key leaves the time stamp equal.
        QCOMPARE(on_disk()->get_number("last_update_check"), checked);
        QVERIFY(on_disk()->get_string("trigger") == "f9");
    }

    void trigger_card_and_back() {
        cfg_->set("trigger", "ctrl+shift+space");
        auto& v = open();
        QVERIFY(!label(&v, "trigger_label").isEmpty());
        QCOMPARE(label(&v, "trigger_hint"), QString::fromUtf8("Clean choice \u2014 no conflicts expected."));
        // Changed directly in the shared configuration, which the card does not notice by itself;
        // refresh_trigger() makes it read the value again. An empty trigger is shown as a dash.
        cfg_->set("trigger", "");
        v.refresh_trigger();
        QCOMPARE(label(&v, "trigger_label"), QString::fromUtf8("\u2014"));
        // Both buttons only ask the window through their callbacks. The view does not leave by
        // itself, so it can still be clicked for the second one.
        click(&v, "change_trigger");
        click(&v, "back_button");
        QVERIFY(called("open_trigger_picker"));
        QVERIFY(called("show_dashboard"));
    }
};

int main(int argc, char** argv) { return loquanta::test::run_offscreen_tests<SettingsViewTest>(argc, argv); }

#include "test_settings_view.moc"
