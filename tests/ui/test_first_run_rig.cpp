// A first run on a fresh data folder ends in a dictation: the onboarding
// downloads the smallest English model from the model hub (its conversion
// refused here, so the original checkpoint is fetched), the engine loads it,
// and speech played into the rig's virtual microphone arrives as words in
// another window on Xvfb. The trigger comes from a keyboard in a fake input
// tree. Screenshots of every step are PNG artefacts. Needs the hub; without
// it the test is skipped when run by hand and fails in CI.
#include "../platform/fake_input_tree.hpp"
#include "../platform/linux_clipboard_support.hpp"
#include "qtest_app.hpp"
#include "screen_probe.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "models/hub_cache.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"
#include "ui/onboarding/onboarding_view.hpp"
#include "ui/views/dashboard_view.hpp"
#include "ui/window/engine_controller.hpp"
#include "ui/window/parlino_app.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <linux/input-event-codes.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace loquanta;
using Step = ui::OnboardingView::Step;
namespace fs = std::filesystem;

namespace {

// Lower case, letters, digits and single spaces only.
std::string plain_words(const std::string& text) {
    // Every run of other characters becomes one space, and none is written while out is empty, so
    // " Ask not, what" gives "ask not what".
    std::string out;
    for (char c : text) {
        // isalnum and tolower take values of unsigned char; a negative char, as in a UTF-8 byte
        // above 127, would be undefined behaviour.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) out.push_back(static_cast<char>(std::tolower(u)));
        else if (!out.empty() && out.back() != ' ') out.push_back(' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool hub_reachable() {
    util::HttpRequest probe;
    probe.url = "https://huggingface.co/api/models/openai/whisper-tiny.en/revision/main";
    probe.timeout = 20.0;
    return util::http_request(probe).replied();
}

// Grabs the whole screen, for the steps where another program's window matters; shot() saves from
// window_. A failed QVERIFY returns from this helper only: the test is marked as failed, but the
// caller runs on.
void save_screen(const QString& name) {
    QTest::qWait(250);  // let the window manager catch up
    const QString dir = qEnvironmentVariable("LOQUANTA_ARTIFACT_DIR", QDir::tempPath() + "/loquanta-ui");
    QDir().mkpath(dir);
    QVERIFY(test::grab_screen().save(dir + "/" + name + ".png"));
}

}  // namespace

// The window is a member, not a local, so cleanupTestCase can still destroy it in the right order
// after a failed check has left the test function early.
class FirstRunRig : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    std::unique_ptr<ui::ParlinoApp> window_;
    std::unique_ptr<test::FakeInputTree> input_;
    std::unique_ptr<test::FakeInputDevice> keyboard_;

    // Gives -1 when the current view is not the onboarding, for example once the dashboard has
    // replaced it, so callers can poll it while views change.
    [[gnu::noinline]] int step() {
        const auto* v = dynamic_cast<ui::OnboardingView*>(window_->current_view());
        return v != nullptr ? int(v->step()) : -1;
    }
    // QTRY_VERIFY evaluates the search again on each try, so a button that is built or shown late
    // is still found. On timeout the macro returns before the click, so b is not null there.
    void click(const char* name) {
        QPushButton* b = nullptr;
        QTRY_VERIFY((b = window_->findChild<QPushButton*>(name)) != nullptr && b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton);
    }
    void shot(const QString& name) {
        QTest::qWait(250);
        test::save(window_.get(), name);
    }
    // One full press and release of the trigger: modifiers go down first and come up last. The
    // keys must match the "trigger" value that the test saves in the config. The same call starts
    // the recording and later ends it.
    void press_trigger() {
        for (int key : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_SPACE}) keyboard_->key(key, 1);
        for (int key : {KEY_SPACE, KEY_LEFTSHIFT, KEY_LEFTCTRL}) keyboard_->key(key, 0);
    }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
        LOQUANTA_QREQUIRE_RIG("pulse");
        ::unsetenv("HF_ENDPOINT");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        if (!hub_reachable()) {
            if (test::in_ci()) QFAIL("the model hub (https://huggingface.co) cannot be reached");
            QSKIP("the model hub (https://huggingface.co) cannot be reached");
        }
        // The tree comes first, since the keyboard and the value of LOQUANTA_INPUT_ROOT are both
        // taken from it. All this is in place before the test function creates the window.
        input_ = std::make_unique<test::FakeInputTree>();
        keyboard_ = input_->add_device("event3");
        ::setenv("LOQUANTA_INPUT_ROOT", input_->root().string().c_str(), 1);
    }
    void cleanupTestCase() {
        // The window with its engine goes first, while the input tree it was started with still
        // exists; then the device goes before its tree. Resetting an empty pointer does nothing,
        // so a run without a window passes through here too.
        window_.reset();
        ::unsetenv("LOQUANTA_INPUT_ROOT");
        keyboard_.reset();
        input_.reset();
    }

    void first_run_downloads_loads_and_dictates_into_a_window() {
        data_ = std::make_unique<test::ScratchDataDir>();
        // Checked before save_config below writes the file, as afterwards it could no longer show
        // that the folder was fresh.
        QVERIFY(!fs::exists(core::CONFIG_PATH()));
        auto cfg = core::load_config();
        // Saved before the window exists. first_run_done is deliberately not among these values,
        // because the last check of the test looks for it.
        cfg->set("device", "cpu");
        cfg->set("trigger", "ctrl+shift+space");
        cfg->set("auto_update_check", false);
        core::save_config(*cfg);

        ui::WindowOptions options;
        options.show_tray = false;
        options.quit_limit = std::chrono::milliseconds(3000);
        window_ = std::make_unique<ui::ParlinoApp>(cfg, options);  // the real services and engine
        window_->move(20, 40);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        shot("first-run-1-welcome");
        click("get_started_button");
        QTRY_VERIFY_WITH_TIMEOUT(step() == int(Step::Choice), 30000);
        // The smallest model keeps the run short.
        QWidget* row = nullptr;
        QTRY_VERIFY((row = window_->findChild<QWidget*>("model_row_tiny.en")) != nullptr);
        // The point lies near the left part of the row's top edge; without one, QTest would click
        // the centre of the widget.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(300, 10));
        shot("first-run-2-choice");
        click("download_continue_button");
        // A fast download can be over before the first poll. The onboarding is then gone and
        // step() is -1, so that counts as well.
        QTRY_VERIFY_WITH_TIMEOUT(step() == int(Step::Download) || step() == -1, 10000);
        shot("first-run-3-download");

        // The trigger is of use only after all three stages: dashboard shown, model loaded,
        // controller armed. The limits are 300, 120 and 60 seconds, but each wait ends as soon as
        // its condition holds.
        QTRY_VERIFY_WITH_TIMEOUT(window_->dashboard() != nullptr, 300000);
        QTRY_VERIFY_WITH_TIMEOUT(window_->controller().model_loaded(), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(window_->controller().armed(), 60000);
        const engine::ModelInfo info = window_->controller().engine()->current_model_info();
        QVERIFY(info.loaded);
        QCOMPARE(info.model, std::string("tiny.en"));
        // The conversion is refused by this hub, so the original checkpoint came instead.
        const auto snapshot = models::local_model_path("tiny.en", core::resolve_download_root(*core::load_config()));
        QVERIFY(snapshot.has_value());
        qInfo("tiny.en came from %s", snapshot->string().c_str());
        shot("first-run-4-dashboard");

        // A text window of another program, focused, receives the dictation.
        test::PasteTarget target(data_->path(), "loquanta-first-run",
                                 {{"DISPLAY", *test::rig_value("x11_display")}, {"QT_QPA_PLATFORM", "xcb"}});
        QVERIFY(target.started());
        QVERIFY2(target.wait_ready(), target.log().c_str());
        QVERIFY2(target.focus_on_x11(), target.log().c_str());

        // Collects every state name from before the first press on, so the wait below also
        // succeeds if "recording" comes and goes between two polls.
        QStringList states;
        connect(&window_->controller(), &ui::EngineController::state_changed, this,
                [&](const QString& s) { states << s; });
        press_trigger();
        // Playback must not begin earlier, or the first words would be spoken before anything
        // records them.
        QTRY_VERIFY_WITH_TIMEOUT(states.contains("recording"), 10000);
        save_screen("first-run-5-recording");
        // The result includes the exit and error output of paplay, so the second trigger press
        // below comes only after the clip has ended.
        const auto play = util::run_process({"paplay", "--device=vmic", (test::test_data_dir() / "jfk.wav").string()},
                                            util::ProcessOptions{.timeout = std::chrono::seconds(30)});
        QVERIFY2(play.ok(), (play.error + play.err).c_str());
        press_trigger();
        QVERIFY2(target.wait_for_text("country", 120), (target.text() + "\n" + target.log()).c_str());
        // The wait above ends at the word "country", which stands in the middle of the sentence;
        // this pause leaves time for the rest.
        QTest::qWait(500);
        save_screen("first-run-6-pasted");
        // Capitals and punctuation are up to the model, so the comparison uses plain words: "Ask
        // not what your country can do for you," still matches.
        const std::string words = plain_words(target.text());
        qInfo("pasted: %s", target.text().c_str());
        QVERIFY2(words.find("ask not what your country can do for you") != std::string::npos, words.c_str());
        // Loads the config anew instead of asking cfg, to see what has been stored.
        QVERIFY(core::load_config()->get_bool("first_run_done"));
    }
};

int main(int argc, char** argv) { return loquanta::test::run_screen_tests<FirstRunRig>(argc, argv); }

#include "test_first_run_rig.moc"
