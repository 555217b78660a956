// The first-run flow on the offscreen platform with scripted services: the
// scan and its fallback, the model rows with measured speed, a download that
// progresses from several workers, fails and is retried, an existing model,
// and the GPU steps. The flow's worker threads are real.
#include "qtest_app.hpp"
#include "scripted_onboarding.hpp"
#include "test_model.hpp"
#include "ui/model_folder/model_folder_import.hpp"
#include "support/scratch_dir.hpp"
#include "core/config.hpp"
#include "ui/onboarding/onboarding_text.hpp"
#include "ui/onboarding/onboarding_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/stat_row.hpp"
#include "ui/window/task_runner.hpp"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace loquanta;
using Step = ui::OnboardingView::Step;
namespace ob = loquanta::ui::onboarding;

namespace {

// Row order is kept, so comparing the result with a literal list checks the ranking as well as
// which models are in it.
std::vector<std::string> ids(const std::vector<models::ModelRecommendation>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.model_id);
    return out;
}

}  // namespace

// Qt Test runs init() and cleanup() around each slot, and around each row of a data-driven one,
// all on one object. Tests script services_, drive the view through named child widgets, and judge
// the outcome by the view's step, done_ and the reloaded config.
class Onboarding : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    // Shared with the view, while the test keeps its own reference to open gates and read counters
    // even after the view is destroyed.
    std::shared_ptr<test::ScriptedOnboarding> services_;
    std::unique_ptr<ui::TaskRunner> tasks_;
    // Built with a reference to *tasks_, so it is declared after the runner and reset before it.
    std::unique_ptr<ui::OnboardingView> view_;
    // One entry per call of the view's finish callback: the model id or folder path, and the GPU
    // flag. Its size tells whether the flow has ended.
    std::vector<std::pair<std::string, bool>> done_;

    // Sets "small.en" on the config object handed to the view without saving it here. That model
    // is what the view falls back to when nothing is recommended.
    ui::OnboardingView& open() {
        auto cfg = core::load_config();
        cfg->set("model", "small.en");
        view_ = std::make_unique<ui::OnboardingView>(nullptr, cfg, services_, *tasks_,
                                                     [this](const std::string& m, bool gpu) { done_.emplace_back(m, gpu); });
        view_->setMinimumSize(840, 600);  // as inside the window
        view_->resize(928, 616);
        view_->show();
        return *view_;
    }
    // Searches the whole widget tree by object name. The result is null when no child has both
    // that name and type T, and text() and click() rely on that.
    template <typename T = QPushButton>
    T* find(const char* name) { return view_->findChild<T*>(name); }
    // Labels are tried before buttons. An absent name gives a readable marker, so text("nope")
    // yields "<missing nope>" and a failed comparison names the widget instead of dereferencing
    // null.
    QString text(const char* name) {
        if (auto* l = find<QLabel>(name)) return l->text();
        if (auto* b = find<QPushButton>(name)) return b->text();
        return QString("<missing %1>").arg(name);
    }
    // Looks the button up again on every poll, because the page that holds it may not exist or be
    // visible yet. This lets callers click a button on the next page without first waiting for its
    // step. A timeout is recorded as a failure and leaves this helper before the click is sent.
    void click(const char* name) {
        QPushButton* b = nullptr;
        QTRY_VERIFY((b = find(name)) != nullptr && b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Welcome -> scan -> the model choice.
    void to_choice() {
        // A view that a test has already opened is kept, so hooks installed on it beforehand
        // survive.
        if (!view_) open();
        click("get_started_button");
        // Steps are compared as int so that a mismatch prints both values.
        QTRY_COMPARE(int(view_->step()), int(Step::Choice));
    }

private Q_SLOTS:
    void init() {
        data_ = std::make_unique<test::ScratchDataDir>();
        services_ = std::make_shared<test::ScriptedOnboarding>();
        tasks_ = std::make_unique<ui::TaskRunner>();
        // The test object outlives each slot, so entries from the previous test would otherwise
        // count here.
        done_.clear();
    }
    void cleanup() {
        // Gates open first, even after a test that stopped early with one closed. A worker still
        // held at a gate would keep wait_all() below from finishing within its five seconds.
        for (auto* g : {&services_->scan_gate, &services_->download_gate, &services_->install_gate}) g->open();
        view_.reset();
        // Workers must have ended before their runner and the scratch directory are taken away.
        QVERIFY(tasks_->wait_all(std::chrono::seconds(5)));
        tasks_.reset();
        data_.reset();
    }

    void welcome_names_this_system_and_scans_off_the_ui_thread() {
        // Closed before the view opens, so the scan cannot finish before the Scanning page has
        // been observed.
        services_->scan_gate.close();
        open();
        QCOMPARE(text("tagline"), QString::fromStdString("Free, private, offline voice typing for " + ob::system_family() + "."));
        QCOMPARE(QString::fromStdString(ob::system_family()), QString("Linux"));
        click("get_started_button");
        // Checked without polling: the click itself has to switch the page, before any result
        // comes back.
        QCOMPARE(int(view_->step()), int(Step::Scanning));
        // The UI thread keeps running while the scan waits: the spinner turns.
        const QString first = text("spinner");
        // Polling runs the event loop. The text can change only if the UI thread is free to handle
        // events while the scan is still held.
        QTRY_VERIFY(text("spinner") != first);
        services_->scan_gate.open();
        QTRY_COMPARE(int(view_->step()), int(Step::Choice));

        // The first row is also the preselected one, which the next check confirms.
        QCOMPARE(ids(view_->rows()), (std::vector<std::string>{"base.en", "small.en", "tiny.en"}));
        QCOMPARE(view_->selected_model(), std::string("base.en"));
        auto* card = find<QWidget>("hardware_card");
        // Searches inside the hardware card only and reads the value part of the row, leaving out
        // its caption.
        auto value = [&](const char* row) { return card->findChild<ui::StatRow*>(row)->value_label()->text(); };
        QCOMPARE(value("stat_gpu"), QString::fromUtf8("No NVIDIA GPU detected \u2014 transcription runs on CPU"));
        QCOMPARE(value("stat_cpu"), QString("Test CPU 3000  (4 cores / 8 threads)"));
        QCOMPARE(value("stat_memory"), QString("15.6 GB"));
        // Compared with the real host's name, not a literal, so the check holds on whichever
        // system runs the test.
        QCOMPARE(value("stat_system"), QString::fromStdString(models::os_name()));
        QVERIFY(!value("stat_system").contains("Windows"));

        // Pressing a row selects it: its dot fills, the others empty.
        QTest::mouseClick(find<QWidget>("model_row_tiny.en"), Qt::LeftButton, {}, QPoint(300, 10));
        QCOMPARE(view_->selected_model(), std::string("tiny.en"));
        // U+25C9 is the filled dot and U+25CB the hollow one. Checking both rows shows that the
        // old selection is cleared as well as the new one set.
        QCOMPARE(text("model_dot_tiny.en"), QString::fromUtf8("\u25C9"));
        QCOMPARE(text("model_dot_base.en"), QString::fromUtf8("\u25CB"));
        QVERIFY(find<QWidget>("model_row_tiny.en")->styleSheet().contains(ui::theme::ACCENT));
    }

    // A failed detection still recommends, for the system this really is.
    void failed_detection_falls_back_to_the_running_system() {
        // The scripted machine has a GPU on purpose. If its data leaked through the failed
        // detection, gpu.present would be true, so the checks below can pass only on the fallback.
        services_->detection_fails = true;
        services_->machine = test::ScriptedOnboarding::gpu_machine(12288);
        to_choice();
        QVERIFY(!view_->hardware()->gpu.present);
        QCOMPARE(view_->hardware()->os, models::os_name());
        QCOMPARE(ids(view_->rows()), (std::vector<std::string>{"base.en", "small.en", "tiny.en"}));
    }

    void speed_estimates_are_shown_and_break_ties_only() {
        services_->machine = test::ScriptedOnboarding::gpu_machine(12288);
        // Seconds per model. The recommended large-v3 is the slowest at 3.1 and must still lead,
        // while medium.en at 1.46 has to overtake distil-large-v3 at 2.04.
        services_->speeds = {{"large-v3", 3.1}, {"distil-large-v3", 2.04}, {"medium.en", 1.46}};
        to_choice();
        // The recommended row stays first; the two equally accurate others go fastest first.
        QCOMPARE(ids(view_->rows()), (std::vector<std::string>{"large-v3", "medium.en", "distil-large-v3"}));
        QCOMPARE(view_->selected_model(), std::string("large-v3"));
        // Shown to one decimal: 1.46 becomes 1.5.
        QCOMPARE(text("speed_medium.en"), QString::fromUtf8("\u00b7  \u2248 1.5 s per 5 s of speech on this PC"));
        QCOMPARE(text("speed_large-v3"), QString::fromUtf8("\u00b7  \u2248 3.1 s per 5 s of speech on this PC"));

        // Without a measurement the Part's order stands and nothing is shown.
        struct Case {
            // Seconds by model id. An id that is absent has not been measured.
            std::map<std::string, double> speeds;
            std::vector<std::string> order;
        };
        const std::vector<models::ModelRecommendation> rows = models::recommend_models(services_->machine);
        // Three inputs that must leave the order alone: no measurements, a measurement for only
        // one of the two tied models, and a full set that already agrees with the order, since 0.5
        // comes before 0.9.
        for (const Case& c : std::vector<Case>{{{}, {"large-v3", "distil-large-v3", "medium.en"}},
                                               {{{"medium.en", 1.0}}, {"large-v3", "distil-large-v3", "medium.en"}},
                                               {{{"large-v3", 0.1}, {"distil-large-v3", 0.5}, {"medium.en", 0.9}},
                                                {"large-v3", "distil-large-v3", "medium.en"}}})
            QCOMPARE(ids(ob::order_by_speed(rows, c.speeds)), c.order);
        // Different quality ratings are never reordered by speed.
        const auto cpu_rows = models::recommend_models(models::HardwareInfo{});
        // tiny.en is thirty times faster than base.en here, 0.1 against 3.0, and still stays last
        // because the ratings differ.
        QCOMPARE(ids(ob::order_by_speed(cpu_rows, {{"base.en", 3.0}, {"small.en", 2.0}, {"tiny.en", 0.1}})),
                 ids(cpu_rows));
    }

    void empty_recommendations_download_the_configured_model() {
        // An explicitly empty list, unlike the other tests, which leave this field alone and get
        // recommendations for the scripted machine.
        services_->recommendations = std::vector<models::ModelRecommendation>{};
        // A speed for a model that has no row must do no harm.
        services_->speeds = {{"x", 1.0}};
        to_choice();
        QVERIFY(view_->rows().empty());
        // With no rows to pick from, the selection is the model that open() put into the config.
        QCOMPARE(view_->selected_model(), std::string("small.en"));
        click("download_continue_button");
        QTRY_COMPARE(done_.size(), size_t(1));
        QCOMPARE(done_[0].first, std::string("small.en"));
    }

    // Reports from two workers interleave; the bar only moves forward, a
    // failure offers Back (to the first recommendation) and Retry.
    void download_progresses_fails_and_is_retried() {
        // The second report lags behind the first, and the third carries only a description.
        // Together they check that neither a lower fraction nor a zero total pulls the bar back.
        services_->reports = {{0.5, 500000000, 1000000000, "tiny.en"},
                              {0.25, 250000000, 1000000000, "tiny.en"},
                              {0.0, 0, 0, "retrying (2/10)"}};
        // One entry is used up per download attempt, so the first two attempts fail and the third
        // succeeds.
        services_->failures = {"connection reset by peer", "connection reset by peer"};
        // Holds the download after its reports, so the page can be inspected before the first
        // failure arrives.
        services_->download_gate.close();
        to_choice();
        view_->select_model("small.en");
        click("download_continue_button");
        QCOMPARE(int(view_->step()), int(Step::Download));
        QCOMPARE(text("download_title"), QString("Downloading Small (English)"));
        QVERIFY(text("download_hint").startsWith("This is a one-time download."));
        // Read before the event loop runs again, so the page still shows its initial text.
        QCOMPARE(text("download_percent"), QString::fromUtf8("Starting\u2026"));
        auto* bar = find<QProgressBar>("download_bar");
        QTRY_COMPARE(text("download_detail"), QString("retrying (2/10)"));
        // The bar runs to 1000, so the highest fraction seen, 0.5, gives 500 despite the later
        // 0.25 and 0.0.
        QCOMPARE(bar->value(), 500);
        QCOMPARE(text("download_percent"), QString("50%"));
        services_->download_gate.open();
        QTRY_COMPARE(int(view_->step()), int(Step::DownloadFailed));
        QVERIFY(text("failed_message").contains("connection reset by peer"));
        QCOMPARE(text("failed_title"), QString("Download failed"));

        click("back_button");
        QTRY_COMPARE(int(view_->step()), int(Step::Choice));
        QCOMPARE(view_->selected_model(), std::string("base.en"));

        click("download_continue_button");
        QTRY_COMPARE(int(view_->step()), int(Step::DownloadFailed));
        click("retry_button");
        QTRY_COMPARE(done_.size(), size_t(1));
        QCOMPARE(done_[0], (std::pair<std::string, bool>{"base.en", false}));
        // small.en failed once, base.en failed once, and the retry of base.en succeeded.
        QCOMPARE(services_->downloads.load(), 3);
        // Loaded afresh, so this checks what was saved and not the object the view holds.
        const auto saved = core::load_config();
        QCOMPARE(saved->get_string("model"), std::string("base.en"));
        QVERIFY(saved->get_bool("first_run_done"));
    }

    // The folder check is the recogniser's own reader; a copy follows the
    // links of a hub snapshot and never overwrites an earlier copy.
    void model_folder_check_and_copy() {
        namespace fs = std::filesystem;
        const fs::path root = data_->path() / "folders";
        // The same options object serves both folders. The second call changes only the output
        // path and layout and keeps the "micro" size.
        asr::testmodel::Options o;
        o.out = root / "whisper-micro";
        o.size = "micro";
        asr::testmodel::write_test_model(o);
        o.out = root / "whisper-micro-transformers";  // the original checkpoints' layout
        o.layout = "transformers";
        asr::testmodel::write_test_model(o);
        fs::create_directories(root / "empty");
        struct Case {
            fs::path folder;
            const char* error;  // part of the reason, or "" for a usable model
        };
        const Case cases[] = {
            {root / "whisper-micro", ""},
            {root / "whisper-micro-transformers", ""},
            {root / "empty", "model.bin"},
            {root / "missing", "the folder does not exist"},
        };
        for (const Case& c : cases) {
            const std::string error = ui::check_model_folder(c.folder);
            if (*c.error == '\0') QCOMPARE(QString::fromStdString(error), QString());
            else QVERIFY2(error.find(c.error) != std::string::npos, error.c_str());
        }
        // A snapshot-like folder whose files are links into a blob store.
        const fs::path linked = root / "snapshot";
        fs::create_directories(linked);
        for (const auto& e : fs::directory_iterator(root / "whisper-micro"))
            fs::create_symlink(e.path(), linked / e.path().filename());
        const fs::path models = data_->path() / "models";
        const fs::path first = ui::copy_model_folder(linked, models);
        const fs::path second = ui::copy_model_folder(linked, models);
        QCOMPARE(QString::fromStdString(first.filename().string()), QString("snapshot"));
        QCOMPARE(QString::fromStdString(second.filename().string()), QString("snapshot-2"));
        // file_size() follows links, so the size comparison alone would also pass for a link. This
        // check proves that the copy holds the bytes itself.
        QVERIFY(!fs::is_symlink(first / "model.bin"));
        QCOMPARE(fs::file_size(first / "model.bin"), fs::file_size(root / "whisper-micro" / "model.bin"));
        QCOMPARE(QString::fromStdString(ui::check_model_folder(second)), QString());
        QCOMPARE(ui::model_folder_label(first), QString("Model folder: snapshot"));
    }

    // A model folder on the choice page: no download, the first run ends with it.
    void model_folder_instead_of_a_download_data() {
        QTest::addColumn<bool>("copy");
        QTest::newRow("in place") << false;
        QTest::newRow("copied") << true;
    }
    void model_folder_instead_of_a_download() {
        QFETCH(bool, copy);
        namespace fs = std::filesystem;
        const fs::path folder = data_->path() / "mine" / "whisper-micro";
        asr::testmodel::Options o;
        o.out = folder;
        asr::testmodel::write_test_model(o);
        services_->runtime_present = true;
        open();
        ui::FolderImportHooks hooks;
        // One entry is consumed per pick and the button is clicked twice below. A further pick
        // would call front() on an empty vector. The hook holds this local by reference, so it
        // must not run after the test returns.
        std::vector<fs::path> offered{data_->path() / "mine", folder};  // first a folder that is no model
        hooks.pick = [&offered](QWidget*) -> std::optional<fs::path> {
            const fs::path next = offered.front();
            offered.erase(offered.begin());
            return next;
        };
        hooks.choose_use = [copy](QWidget*, const fs::path&) { return copy ? ui::FolderUse::Copy : ui::FolderUse::InPlace; };
        view_->set_folder_hooks(hooks);
        to_choice();
        click("use_model_folder_button");
        // A rejected folder leaves the page in place with its reason, so the same button can be
        // used again without finishing the flow.
        QTRY_VERIFY(text("folder_error").startsWith("That folder is not a usable Whisper model: "));
        QCOMPARE(done_.size(), size_t(0));
        click("use_model_folder_button");
        QTRY_COMPARE(done_.size(), size_t(1));
        // For a folder, the callback carries its path where a download would give a model id.
        const std::string model = done_[0].first;
        if (copy) {
            QVERIFY(fs::path(model).parent_path().filename() == "local");
            QCOMPARE(QString::fromStdString(ui::check_model_folder(model)), QString());
        } else {
            QCOMPARE(QString::fromStdString(model), QString::fromStdString(folder.string()));
        }
        QCOMPARE(core::load_config()->get_string("model"), model);
        QCOMPARE(services_->downloads.load(), 0);
    }

    // Cancel on the download page goes back to the choice.
    void download_is_cancelled() {
        // Keeps the download running so that Cancel meets a transfer in progress.
        services_->download_gate.close();
        to_choice();
        view_->select_model("small.en");
        click("download_continue_button");
        QCOMPARE(int(view_->step()), int(Step::Download));
        click("cancel_download_button");
        QTRY_COMPARE(int(view_->step()), int(Step::Choice));
        QCOMPARE(done_.size(), size_t(0));
        // The count shows that a download had really begun before it was cancelled.
        QCOMPARE(services_->downloads.load(), 1);
    }

    void progress_detail_lines() {
        ob::DownloadMeter meter;
        auto shown = meter.update(0.123, 123400000, 1000000000, "model.bin");
        QCOMPARE(shown.percent, 12);
        QCOMPARE(QString::fromStdString(*shown.detail), QString::fromUtf8("123 MB / 1000 MB  \u00b7  model.bin"));
        // Both the fraction and the byte count stay at their highest values: 0.123 and 123 MB, not
        // 0.1 and 100 MB.
        shown = meter.update(0.1, 100000000, 1000000000, "model.bin");  // another worker, behind
        QCOMPARE(shown.fraction, 0.123);
        QCOMPARE(QString::fromStdString(*shown.detail), QString::fromUtf8("123 MB / 1000 MB  \u00b7  model.bin"));
        // An empty detail tells the page to keep its current line, while the fraction may still
        // advance, as the next check shows with 20 percent.
        QVERIFY(!meter.update(0.2, 0, 0, "").detail);  // no total, no description: the line stays
        QCOMPARE(meter.update(0.2, 0, 0, "").percent, 20);
        // A fraction above 1 is capped at 100 percent. The NaN that follows leaves the meter where
        // it stood, at 1.0.
        QCOMPARE(meter.update(2.0, 0, 0, "done").percent, 100);
        QCOMPARE(meter.update(std::nan(""), 0, 0, "x").fraction, 1.0);

        // Speed and time left, once a second of transfer was seen.
        using Clock = ob::DownloadMeter::Clock;
        // Times are passed in by hand, so the speed checks need no real waiting and give the same
        // figures on each run.
        const Clock::time_point t0{};
        ob::DownloadMeter timed;
        timed.update(0.0, 0, 75000000, "model.bin", t0);
        QCOMPARE(QString::fromStdString(*timed.update(0.02, 1500000, 75000000, "model.bin",
                                                     t0 + std::chrono::milliseconds(500)).detail),
                 QString::fromUtf8("2 MB / 75 MB  \u00b7  model.bin"));
        // 3,000,000 bytes in one second is 3.0 MB/s. The remaining 72,000,000 bytes then take 24
        // s.
        QCOMPARE(QString::fromStdString(*timed.update(0.04, 3000000, 75000000, "model.bin",
                                                     t0 + std::chrono::milliseconds(1000)).detail),
                 QString::fromUtf8("3 MB / 75 MB  \u00b7  3.0 MB/s  \u00b7  about 24 s left"));
        // The arguments are bytes per second and bytes left. Here 200 s is 3.3 minutes and is
        // shown as 4, so minutes round up. In the hour form below, 7300 s is 2 h and 100 s, and
        // the minutes round down to 1.
        QCOMPARE(QString::fromStdString(ob::speed_and_time_left(650000, 650000 * 200)),
                 QString::fromUtf8("650 KB/s  \u00b7  about 4 min left"));
        QCOMPARE(QString::fromStdString(ob::speed_and_time_left(1e6, 1e6 * 7300)),
                 QString::fromUtf8("1.0 MB/s  \u00b7  about 2 h 1 min left"));
        // A speed of zero gives an empty text, as no time left can be worked out from it.
        QCOMPARE(QString::fromStdString(ob::speed_and_time_left(0, 100)), QString());
    }

    void already_downloaded_model_shows_full_bar_and_ready() {
        services_->downloaded = {"small.en"};
        services_->runtime_present = true;
        to_choice();
        // The "installed" label exists only for rows whose model is already on disk, so its
        // absence on base.en matters as much as its presence here.
        QVERIFY(find<QLabel>("installed_small.en") != nullptr);
        QVERIFY(find<QLabel>("installed_base.en") == nullptr);
        view_->select_model("small.en");
        click("download_continue_button");
        // Nothing to fetch: the page says so rather than "one-time download".
        QCOMPARE(text("download_title"), QString("Checking Small (English)"));
        QVERIFY(text("download_hint").startsWith(QString::fromUtf8("Already on your PC \u2014")));
        QTRY_COMPARE(text("download_detail"), QString("ready"));
        QCOMPARE(text("download_percent"), QString("100%"));
        QCOMPARE(find<QProgressBar>("download_bar")->value(), 1000);
        QTRY_COMPARE(done_.size(), size_t(1));
        // The page passes through the download step without calling the download service.
        QCOMPARE(services_->downloads.load(), 0);
    }

    void gpu_steps_data() {
        QTest::addColumn<bool>("gpu");
        QTest::addColumn<bool>("runtime_present");
        QTest::addColumn<bool>("installer");
        QTest::addColumn<int>("expected_step");  // after the download; Finished: straight to the dashboard
        QTest::newRow("no gpu") << false << false << true << int(Step::Finished);
        QTest::newRow("runtime present") << true << true << true << int(Step::Finished);
        QTest::newRow("runtime missing") << true << false << true << int(Step::GpuOffer);
        QTest::newRow("no installer in this build") << true << false << false << int(Step::GpuUnavailable);
    }
    void gpu_steps() {
        QFETCH(bool, gpu);
        QFETCH(bool, runtime_present);
        QFETCH(bool, installer);
        QFETCH(int, expected_step);
        services_->machine = gpu ? test::ScriptedOnboarding::gpu_machine(8192) : test::ScriptedOnboarding::cpu_machine();
        services_->runtime_present = runtime_present;
        services_->installer = installer;
        to_choice();
        click("download_continue_button");
        QTRY_COMPARE(int(view_->step()), expected_step);
        // The model is kept as soon as it is on disk.
        QCOMPARE(core::load_config()->get_string("model"), view_->selected_model());
        if (expected_step == int(Step::Finished)) {
            QCOMPARE(done_.size(), size_t(1));
            // False also in the "runtime present" row, which has a GPU. The flag reports an
            // install made during this flow, not whether a GPU can be used.
            QCOMPARE(done_[0].second, false);
            return;
        }
        // On either GPU page the model is already saved but the first run is not yet over. The
        // callback and first_run_done wait for the user's answer.
        QVERIFY(done_.empty());
        QVERIFY(!core::load_config()->get_bool("first_run_done"));
        if (expected_step == int(Step::GpuUnavailable)) {
            QVERIFY(text("gpu_unavailable_message").contains("NVIDIA GeForce RTX 4070"));
            QVERIFY(text("gpu_unavailable_message").contains("Settings"));
            click("finish_button");
            QCOMPARE(done_.size(), size_t(1));
            QCOMPARE(services_->installs.load(), 0);
        } else {
            QVERIFY(text("gpu_offer_message").startsWith("We detected NVIDIA GeForce RTX 4070."));
            click("skip_gpu_button");
            QCOMPARE(done_.size(), size_t(1));
        }
        QCOMPARE(done_[0].second, false);
        QVERIFY(core::load_config()->get_bool("first_run_done"));
    }

    void gpu_install_streams_its_log_and_reports() {
        for (const bool ok : {true, false}) {
            // The framework has already called init() once. Running the pair by hand gives each
            // round its own services, view and empty done_, so the counts below start from zero.
            cleanup();
            init();
            services_->machine = test::ScriptedOnboarding::gpu_machine(8192);
            if (!ok) services_->install_result = {false, "The GPU runtime installer exited with code 1."};
            services_->install_gate.close();
            auto cfg = core::load_config();
            // Saved before the view opens and loads the config. Success must turn "cpu" into
            // "auto", and a failed install must leave the user's choice as it was.
            cfg->set("device", "cpu");
            core::save_config(*cfg);
            to_choice();
            click("download_continue_button");
            click("enable_gpu_button");
            QCOMPARE(int(view_->step()), int(Step::GpuInstalling));
            auto* log = find<QPlainTextEdit>("gpu_log");
            QTRY_VERIFY(log->toPlainText().contains("Collecting nvidia-cublas-cu12"));
            QVERIFY(log->toPlainText().startsWith("Installing GPU runtime: "));
            // The log has been read while the installer was held, which shows that lines arrive
            // during the install and not only at its end.
            services_->install_gate.open();
            QTRY_COMPARE(int(view_->step()), int(Step::GpuResult));
            QCOMPARE(text("gpu_result_title"), QString::fromUtf8(ok ? "GPU enabled \u2713" : "GPU not enabled"));
            QCOMPARE(text("gpu_result_message"), QString::fromStdString(services_->install_result.second));
            QCOMPARE(core::load_config()->get_string("device"), std::string(ok ? "auto" : "cpu"));
            click("finish_button");
            QCOMPARE(done_.size(), size_t(1));
            QCOMPARE(done_[0].second, ok);
        }
    }

    // A result that arrives after the view is gone is dropped, not delivered to freed memory.
    void results_after_the_view_is_gone_are_dropped() {
        services_->scan_gate.close();
        open();
        click("get_started_button");
        // Waits until the worker has really entered the scan. Otherwise the view could be gone
        // before there was any pending result to drop.
        QTRY_COMPARE(services_->scans.load(), 1);
        view_.reset();
        services_->scan_gate.open();
        QVERIFY(tasks_->wait_all(std::chrono::seconds(5)));
        // Runs the event loop for a moment after the worker has ended, so a result still queued
        // for the UI thread gets its chance to arrive before done_ is checked.
        QTest::qWait(50);
        QVERIFY(done_.empty());
    }
};

int main(int argc, char** argv) { return loquanta::test::run_offscreen_tests<Onboarding>(argc, argv); }

#include "test_onboarding.moc"
