// The settings view with the product's services and engine, against real
// parts of the rig: a model downloaded from a loopback HTTPS hub through the
// Models card, switched to and dictated with (a keyboard in a fake input
// tree, the virtual microphone); and the window saving a new trigger while a
// background runtime, a second process on the same data folder, runs its
// update check.
#include "../platform/fake_input_tree.hpp"
#include "dialog_driver.hpp"
#include "loopback_hub.hpp"
#include "qtest_app.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "support/child_process.hpp"
#include "support/http_peer.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"
#include "ui/settings/settings_view.hpp"
#include "ui/trigger_picker/trigger_picker.hpp"
#include "ui/window/engine_controller.hpp"
#include "ui/window/parlino_app.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <linux/input-event-codes.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace loquanta;
namespace fs = std::filesystem;
using test::when_dialog;

namespace {

// The model the hub serves: random weights at the real tiny size whose
// decoder stops early, so that a dictation yields a few words quickly.
const fs::path& served_model() {
    return test::test_model({.size = "tiny", .storage = "int8", .seed = 7, .eot_bias = 2.5});
}

util::Json config_on_disk() {
    return util::parse_json(test::read_text(core::CONFIG_PATH())).value.value_or(util::Json::object());
}

// Sets an environment variable of this process until destroyed.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

class SettingsRig : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    std::unique_ptr<ui::ParlinoApp> window_;
    // The window's keyboard. The platform backend reads its input root once
    // per process, so one tree serves every case.
    std::unique_ptr<test::FakeInputTree> input_;
    std::unique_ptr<test::FakeInputDevice> keyboard_;
    std::unique_ptr<EnvVar> input_root_;

    // The real window, engine and services over the configuration on disk.
    ui::ParlinoApp& open_window() {
        ui::WindowOptions options;
        options.show_tray = false;
        options.quit_limit = std::chrono::milliseconds(3000);
        window_ = std::make_unique<ui::ParlinoApp>(core::load_config(), options);
        window_->move(20, 40);
        window_->resize(960, 700);
        window_->show();
        if (!QTest::qWaitForWindowExposed(window_.get())) qWarning("window not exposed");
        return *window_;
    }
    static void write_config(const util::Json& values) {
        core::ensure_data_dir();
        test::write_text(core::CONFIG_PATH(), util::dump_json(values, {.indent = 2}));
    }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
        LOQUANTA_QREQUIRE_RIG("tls_ca");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        input_ = std::make_unique<test::FakeInputTree>();
        keyboard_ = input_->add_device("event3");
        input_root_ = std::make_unique<EnvVar>("LOQUANTA_INPUT_ROOT", input_->root().string());
    }
    void cleanupTestCase() {
        input_root_.reset();
        keyboard_.reset();
        input_.reset();
    }
    void init() { data_ = std::make_unique<test::ScratchDataDir>(); }
    void cleanup() {
        window_.reset();
        data_.reset();
    }

    // From the Models card: download a catalog model from the hub, use it,
    // and dictate once with it.
    void downloaded_model_is_used_for_dictation() {
        LOQUANTA_QREQUIRE_RIG("pulse");
        test::LoopbackHub hub("Systran/faster-whisper-large-v3", served_model());
        const fs::path start_model = test::test_model({.size = "micro", .storage = "int8", .seed = 3});
        write_config({{"first_run_done", true}, {"model", start_model.string()}, {"device", "cpu"},
                      {"cpu_compute_type", "int8"}, {"trigger", "ctrl+shift+space"}, {"vad_filter", false},
                      {"auto_update_check", false}});

        auto& w = open_window();
        QTRY_VERIFY_WITH_TIMEOUT(w.controller().armed(), 60000);
        QStringList states, transcripts;
        connect(&w.controller(), &ui::EngineController::state_changed, this, [&](const QString& s) { states << s; });
        connect(&w.controller(), &ui::EngineController::transcript, this, [&](const QString& t) { transcripts << t; });
        w.show_settings();
        ui::SettingsView* view = w.settings();
        QVERIFY(view);

        // Download: the row's bar moves forward only, then the row offers "Use".
        auto* download = view->findChild<QPushButton*>("download_large-v3");
        QVERIFY(download);
        view->findChild<QScrollArea*>("settings_scroll")->ensureWidgetVisible(download);
        QTest::mouseClick(download, Qt::LeftButton);
        QVERIFY(view->busy());
        QPointer<QProgressBar> bar(view->findChild<QProgressBar*>("progress_large-v3"));
        int last = 0, moves = 0;
        QElapsedTimer clock;
        clock.start();
        while (bar && view->busy() && clock.elapsed() < 60000) {
            const int v = bar->value();
            QVERIFY2(v >= last, qPrintable(QString("the bar went back from %1 to %2").arg(last).arg(v)));
            if (v > last) ++moves;
            last = v;
            QTest::qWait(20);
        }
        QVERIFY2(moves >= 3, qPrintable(QString("the bar moved %1 times").arg(moves)));
        QTRY_COMPARE_WITH_TIMEOUT(view->toast_text(), QString("large-v3 downloaded."), 10000);
        QPushButton* use = nullptr;
        QTRY_VERIFY((use = view->findChild<QPushButton*>("use_large-v3")) != nullptr);

        // Use: confirmed, the engine reloads with it and the row shows it in use.
        when_dialog("confirm_dialog", [](QDialog* d) { d->findChild<QPushButton*>("confirm_button")->click(); });
        view->findChild<QScrollArea*>("settings_scroll")->ensureWidgetVisible(use);
        QTest::mouseClick(use, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(view->toast_text(), QString("Now using large-v3 (cpu)."), 120000);
        QVERIFY(!view->busy());
        QTRY_VERIFY(view->findChild<QLabel*>("in_use_large-v3"));
        QTRY_VERIFY_WITH_TIMEOUT(w.controller().armed(), 20000);
        const engine::ModelInfo info = w.controller().engine()->current_model_info();
        QVERIFY(info.loaded);
        QCOMPARE(info.model, std::string("large-v3"));
        QCOMPARE(QString::fromStdString(config_on_disk().value("model", "")), QString("large-v3"));

        // Dictate once: trigger, speech into the virtual microphone, trigger.
        const auto press_trigger = [&] {
            keyboard_->key(KEY_LEFTCTRL, 1);
            keyboard_->key(KEY_LEFTSHIFT, 1);
            keyboard_->key(KEY_SPACE, 1);
            keyboard_->key(KEY_SPACE, 0);
            keyboard_->key(KEY_LEFTSHIFT, 0);
            keyboard_->key(KEY_LEFTCTRL, 0);
        };
        press_trigger();
        QTRY_VERIFY_WITH_TIMEOUT(states.contains("recording"), 10000);
        const auto play = util::run_process({"paplay", "--device=vmic", (test::test_data_dir() / "jfk.wav").string()},
                                            util::ProcessOptions{.timeout = std::chrono::seconds(30)});
        QVERIFY2(play.ok(), (play.error + play.err).c_str());
        press_trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!transcripts.isEmpty(), 120000);
        QVERIFY(!transcripts.front().trimmed().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(core::HISTORY_PATH()), 10000);
        std::string history = test::read_text(core::HISTORY_PATH());
        while (!history.empty() && history.back() == '\n') history.pop_back();
        const util::Json record =
            util::parse_json(history.substr(history.rfind('\n') + 1)).value.value_or(util::Json());
        QCOMPARE(QString::fromStdString(record.value("mode", "")), QString("dictation"));
        QVERIFY(!util::is_blank(record.value("original", "")));
    }

    // Two processes on one data folder: the window saves a setting while the
    // background runtime's update check is waiting for the server; the
    // check's save afterwards keeps it. (Only one of them may hold the
    // trigger, so the setting is what a hold does, not the trigger itself.)
    void setting_saved_during_the_runtimes_update_check_is_kept() {
        test::HttpPeer peer{test::HttpPeer::Options{.tls = true}};
        test::PeerReply slow = test::PeerReply::json(
            {{"version", "1.0.0"}, {"url", peer.url("/setup.exe")}, {"sha256", std::string(64, 'a')}});
        slow.delay = 3.0;
        peer.route("GET", "/latest.json", slow);
        const fs::path model = test::test_model({.size = "micro", .storage = "int8", .seed = 3});
        write_config({{"first_run_done", true}, {"model", model.string()}, {"device", "cpu"},
                      {"cpu_compute_type", "int8"}, {"trigger", "ctrl+shift+space"}, {"tray_icon", false},
                      {"auto_update_check", true}, {"update_manifest_url", peer.url("/latest.json")},
                      {"last_update_check", 0}});

        // The window first, armed on its own fake keyboard.
        auto& w = open_window();
        QTRY_VERIFY_WITH_TIMEOUT(w.controller().armed(), 60000);

        // Then the background runtime, which checks for updates once it is ready.
        test::FakeInputTree runtime_input;
        auto runtime_keyboard = runtime_input.add_device("event3");
        test::ChildOptions options;
        options.set_env = {{"XDG_DATA_HOME", data_->path().string()},
                           {"LOQUANTA_INPUT_ROOT", runtime_input.root().string()},
                           {"LOQUANTA_CA_BUNDLE", peer.ca_bundle()}};
        options.unset_env = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
        test::ChildProcess runtime({PARLINO_CLI_EXE, "--background"}, data_->path() / "runtime.log", options);
        QVERIFY(runtime.started());
        QTRY_VERIFY_WITH_TIMEOUT(!peer.requests().empty(), 120000);

        // The window's settings save what a hold does while the check waits.
        w.show_settings();
        auto* hold = w.settings()->findChild<QComboBox*>("trigger_hold_menu");
        QVERIFY(hold);
        hold->setCurrentIndex(hold->findText("dictate while held"));
        QTRY_COMPARE(QString::fromStdString(config_on_disk().value("trigger_hold", "")), QString("dictate"));
        QCOMPARE(config_on_disk().value("last_update_check", 0.0), 0.0);  // the check has not answered yet

        // The check answers and saves its time stamp; the setting stays.
        QTRY_VERIFY_WITH_TIMEOUT(config_on_disk().value("last_update_check", 0.0) > 0.0, 20000);
        const util::Json saved = config_on_disk();
        QCOMPARE(QString::fromStdString(saved.value("trigger_hold", "")), QString("dictate"));
        runtime.signal(SIGTERM);
        QVERIFY(runtime.wait_exit(30).has_value());
        QCOMPARE(QString::fromStdString(config_on_disk().value("trigger_hold", "")), QString("dictate"));
        QVERIFY2(runtime.output().find("Loquanta ready") != std::string::npos, runtime.output().c_str());
    }
};

int main(int argc, char** argv) { return loquanta::test::run_screen_tests<SettingsRig>(argc, argv); }

#include "test_settings_rig.moc"
