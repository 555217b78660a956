// The first-run flow as a person sees it on the rig's Xvfb: a screenshot of
// every step (PNG files in $LOQUANTA_ARTIFACT_DIR), and one walk from the
// welcome page to a loaded model against a loopback HTTPS model hub serving a
// random model under a catalog name, with the real hardware scan, download
// and engine.
#include "loopback_hub.hpp"
#include "qtest_app.hpp"
#include "screen_probe.hpp"
#include "window_fixture.hpp"
#include "support/test_models.hpp"
#include "core/config.hpp"
#include "ui/onboarding/onboarding_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/views/dashboard_view.hpp"
#include "ui/window/parlino_app.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <memory>

using namespace loquanta;
using Step = ui::OnboardingView::Step;
namespace fs = std::filesystem;
using loquanta::test::grab_screen;
using loquanta::test::near;
using loquanta::test::save;

class OnboardingScreen : public QObject {
    Q_OBJECT

    test::WindowFixture fixture_;
    std::unique_ptr<ui::ParlinoApp>& window_ = fixture_.window;

    ui::ParlinoApp& open() {
        fixture_.open(false, "small.en", true);
        window_->move(20, 40);
        if (!QTest::qWaitForWindowExposed(window_.get())) qWarning("window not exposed");
        return *window_;
    }
    [[gnu::noinline]] ui::OnboardingView* view() { return dynamic_cast<ui::OnboardingView*>(window_->current_view()); }
    // The flow's step, or -1 once the window shows something else (out of line for the null check).
    [[gnu::noinline]] int step() {
        const ui::OnboardingView* v = view();
        return v != nullptr ? int(v->step()) : -1;
    }
    void click(const char* name) {
        QPushButton* b = nullptr;
        QTRY_VERIFY((b = window_->findChild<QPushButton*>(name)) != nullptr && b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton);
    }
    void shot(const QString& name) {
        QTest::qWait(250);  // let the window manager and the compositor catch up
        save(window_.get(), name);
    }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
    }
    void init() { fixture_.set_up(); }
    void cleanup() { fixture_.tear_down(); }

    void every_step_on_screen() {
        auto& s = *fixture_.onboarding;
        s.machine = test::ScriptedOnboarding::gpu_machine(8192);
        s.speeds = {{"medium.en", 1.4}, {"distil-large-v3", 0.9}, {"small.en", 0.6}};
        s.downloaded = {"small.en"};
        s.failures = {"HTTP 503 from huggingface.co while fetching model.bin"};
        s.reports = {{0.42, 642000000, 1530000000, "medium.en"}};
        s.scan_gate.close();
        s.download_gate.close();
        s.install_gate.close();
        auto& w = open();
        shot("onboarding-1-welcome");
        // The Get started button is the accent colour on screen.
        auto* start = w.findChild<QPushButton*>("get_started_button");
        QTRY_VERIFY(near(grab_screen().pixelColor(start->mapToGlobal(QPoint(8, start->height() / 2))),
                         QColor(ui::theme::ACCENT)));

        // Testing the microphone lists the devices and lights the meter's row.
        click("microphone_test_button");
        QTRY_VERIFY_WITH_TIMEOUT(!w.findChild<QLabel*>("microphone_message")->text().startsWith("Looking"), 10000);
        shot("onboarding-1-microphone");

        click("get_started_button");
        shot("onboarding-2-scanning");
        s.scan_gate.open();
        QTRY_COMPARE(step(), int(Step::Choice));
        shot("onboarding-3-choice");
        // The selected (first) row is framed in the accent colour.
        auto* row = w.findChild<QWidget*>("model_row_medium.en");
        QTRY_VERIFY(near(grab_screen().pixelColor(row->mapToGlobal(QPoint(row->width() / 2, 1))),
                         QColor(ui::theme::ACCENT)));

        click("download_continue_button");
        QTRY_COMPARE(w.findChild<QLabel*>("download_percent")->text(), QString("42%"));
        shot("onboarding-4-download");
        s.download_gate.open();
        QTRY_COMPARE(step(), int(Step::DownloadFailed));
        shot("onboarding-5-failed");

        click("retry_button");
        QTRY_COMPARE(step(), int(Step::GpuOffer));
        shot("onboarding-7-gpu-offer");
        click("enable_gpu_button");
        QTRY_VERIFY(window_->findChild<QPlainTextEdit*>("gpu_log")->toPlainText().contains("Collecting"));
        shot("onboarding-8-gpu-installing");
        s.install_gate.open();
        QTRY_COMPARE(step(), int(Step::GpuResult));
        shot("onboarding-8-gpu-result");
        click("finish_button");
        QTRY_VERIFY(w.dashboard() != nullptr);
        QVERIFY(core::load_config()->get_bool("first_run_done"));
    }

    void gpu_unavailable_on_screen() {
        fixture_.onboarding->machine = test::ScriptedOnboarding::gpu_machine(4096);
        fixture_.onboarding->installer = false;
        open();
        click("get_started_button");
        click("download_continue_button");
        QTRY_COMPARE(step(), int(Step::GpuUnavailable));
        shot("onboarding-7-gpu-unavailable");
        click("finish_button");
        QTRY_VERIFY(window_->dashboard() != nullptr);
    }

    // A fresh data folder: welcome to a loaded model through the real scan,
    // the real hub client against a loopback HTTPS hub, and the real engine.
    void real_download_ends_on_the_dashboard_with_the_model_loaded() {
        LOQUANTA_QREQUIRE_RIG("tls_ca");
        const fs::path model = test::test_model({.size = "micro", .english_only = true, .seed = 5});
        test::LoopbackHub hub("Systran/faster-whisper-tiny.en", model);
        auto cfg = core::load_config();
        cfg->set("device", "cpu");
        cfg->set("first_run_done", false);
        cfg->set("trigger", "ctrl+shift+space");
        core::save_config(*cfg);

        ui::WindowOptions options;
        options.show_tray = false;
        options.quit_limit = std::chrono::milliseconds(2000);
        window_ = std::make_unique<ui::ParlinoApp>(cfg, options);  // the real services and engine
        window_->move(20, 40);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        click("get_started_button");
        QTRY_VERIFY_WITH_TIMEOUT(step() == int(Step::Choice), 20000);
        // The recogniser measured this machine before anything was downloaded:
        // at least the cheapest model fits the budget on any PC, and every
        // measured row shows its figure.
        QVERIFY2(view()->speed_estimates().count("tiny.en") == 1, "no speed estimate for tiny.en");
        QVERIFY(window_->findChild<QLabel*>("speed_tiny.en")->text().contains(" s per 5 s of speech on this PC"));
        for (const auto& [id, seconds] : view()->speed_estimates())
            QVERIFY2(window_->findChild<QLabel*>(QString::fromStdString("speed_" + id)) != nullptr, id.c_str());
        shot("onboarding-hub-choice");
        QTest::mouseClick(window_->findChild<QWidget*>("model_row_tiny.en"), Qt::LeftButton, {}, QPoint(300, 10));
        QCOMPARE(view()->selected_model(), std::string("tiny.en"));
        click("download_continue_button");

        // The bar moves and never backwards, with byte counts, until it is full.
        auto* bar = window_->findChild<QProgressBar*>("download_bar");
        QVERIFY(bar != nullptr);
        QPointer<QProgressBar> watched(bar);
        int last = 0, moves = 0;
        bool saw_bytes = false;
        QElapsedTimer clock;
        clock.start();
        while (watched && clock.elapsed() < 30000) {
            const int v = watched->value();
            QVERIFY2(v >= last, qPrintable(QString("the bar went back from %1 to %2").arg(last).arg(v)));
            if (v > last) ++moves;
            last = v;
            if (auto* detail = window_->findChild<QLabel*>("download_detail"))
                saw_bytes = saw_bytes || detail->text().contains(" MB / ");
            if (moves == 3) save(window_.get(), "onboarding-hub-download");
            QTest::qWait(20);
        }
        QVERIFY2(moves >= 3, qPrintable(QString("the bar moved %1 times").arg(moves)));
        QVERIFY(saw_bytes);
        QTRY_VERIFY_WITH_TIMEOUT(window_->dashboard() != nullptr, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(window_->controller().model_loaded(), 60000);
        const engine::ModelInfo info = window_->controller().engine()->current_model_info();
        QVERIFY(info.loaded);
        QCOMPARE(info.model, std::string("tiny.en"));
        QTRY_COMPARE(window_->dashboard()->findChild<QLabel*>("model_label")->text(), QString("tiny.en"));
        shot("onboarding-hub-dashboard");
        const auto saved = core::load_config();
        QCOMPARE(saved->get_string("model"), std::string("tiny.en"));
        QVERIFY(saved->get_bool("first_run_done"));
        QVERIFY(models_downloaded(saved));
    }

private:
    static bool models_downloaded(const core::ConfigPtr& cfg) {
        return fs::exists(core::resolve_download_root(*cfg) / "models--Systran--faster-whisper-tiny.en" / "snapshots");
    }
};

int main(int argc, char** argv) { return loquanta::test::run_screen_tests<OnboardingScreen>(argc, argv); }

#include "test_onboarding_screen.moc"
