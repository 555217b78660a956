// The file transcriber view on the offscreen platform: the window's engine is
// the scripted fake with a scripted speech model, while decoding,
// transcribe_file and the "file-transcribe" worker are real.
#include "widget_text.hpp"
#include "scripted_speech_model.hpp"
#include "qtest_app.hpp"
#include "window_fixture.hpp"
#include "core/config.hpp"
#include "engine/wav_format.hpp"
#include "file_transcribe/transcribe_file.hpp"
#include "support/scratch_dir.hpp"
#include "ui/file_transcriber/file_transcriber_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/card.hpp"
#include "ui/window/parlino_app.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cmath>
#include <fstream>
#include <memory>

using namespace loquanta;
using loquanta::test::text_of;
namespace fs = std::filesystem;

namespace {

// Dialogs that answer from a script and remember what they were asked.
struct ScriptedDialogs final : ui::FileDialogs {
    QStringList next_open;
    QString next_save;
    QString asked_pattern, asked_initial, asked_extension;
    QString asked_folder;
    QStringList open_files(QWidget*, const QString&, const QString& folder, const QList<ui::FileType>& types) override {
        asked_folder = folder;
        asked_pattern = types.value(0).pattern;
        return next_open;
    }
    QString save_file(QWidget*, const QString&, const QString& initial, const QString& extension,
                      const QList<ui::FileType>&) override {
        asked_initial = initial;
        asked_extension = extension;
        return next_save;
    }
};

// One second of a quiet tone as a 16 kHz WAV file.
fs::path write_wav(const fs::path& path) {
    std::vector<std::int16_t> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(2000 * std::sin(static_cast<double>(i) * 0.1));
    const auto bytes = engine::wav_bytes(samples, 16000);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
    return path;
}

// The label draws its text as typed, not as markup: it needs the width of
// the characters themselves (a wrapping label takes a second line when narrower).
bool shows_as_typed(const QLabel* label) {
    const int literal = QFontMetrics(label->font()).horizontalAdvance(label->text());
    if (label->wordWrap()) return label->heightForWidth(literal - 20) > label->heightForWidth(literal + 20);
    return label->sizeHint().width() >= literal;
}

}  // namespace

class FileTranscriberLogic : public QObject {
    Q_OBJECT

    test::WindowFixture fixture_;
    std::shared_ptr<test::ScriptedSpeechModel> model_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    fs::path media_;

    ui::FileTranscriberView* open_view(bool wait_for_model = true) {
        auto& w = fixture_.open(true, "tiny", false);
        if (wait_for_model &&
            !QTest::qWaitFor([&w] { return w.controller().phase() == ui::EngineController::Phase::ReadyArmed; }))
            return nullptr;
        w.show_file_transcriber();
        auto* view = dynamic_cast<ui::FileTranscriberView*>(w.current_view());
        if (view) view->set_dialogs(dialogs_);
        return view;
    }
    QString wav(const char* name) { return QString::fromStdString(write_wav(media_ / name).string()); }
    QPushButton* button(ui::FileTranscriberView* v, const char* name) { return v->findChild<QPushButton*>(name); }
    QList<QWidget*> cards(ui::FileTranscriberView* v) { return v->findChildren<QWidget*>("result_card"); }

private Q_SLOTS:
    void init() {
        fixture_.set_up();
        model_ = std::make_shared<test::ScriptedSpeechModel>();
        fixture_.fakes.script->model = model_;
        dialogs_ = std::make_shared<ScriptedDialogs>();
        media_ = fixture_.data->path() / "media";
        fs::create_directories(media_);
    }
    void cleanup() {
        if (model_) model_->release();
        fixture_.tear_down();
    }

    // The batch limit, duplicates, the configured types and the list's own buttons.
    void picking_files() {
        fixture_.fakes.script->blocked_loads = {1};  // picking needs no model
        auto* v = open_view(false);
        QVERIFY(v);
        QCOMPARE(v->title(), QString("Transcribe a file"));
        QCOMPARE(text_of(v, "no_files_hint"), QString("No files selected yet."));
        QVERIFY(!button(v, "transcribe_button")->isEnabled());

        fixture_.window->controller().cfg()->set("file_transcribe_supported_exts", util::Json::array({".mp3", ".opus"}));
        QStringList eight;
        for (int i = 1; i <= 8; ++i) eight << QString("/media/f%1.mp3").arg(i);
        dialogs_->next_open = eight;
        QTest::mouseClick(button(v, "select_files_button"), Qt::LeftButton);
        QCOMPARE(dialogs_->asked_pattern, QString("*.mp3 *.opus"));
        QCOMPARE(v->files().size(), 8);
        QVERIFY(button(v, "transcribe_button")->isEnabled());

        // Two duplicates are passed over; then 2 of the 5 new ones fit.
        v->add_files({"/media/f1.mp3", "/media/f8.mp3", "/media/n1.mp3", "/media/n2.mp3", "/media/n3.mp3",
                      "/media/n4.mp3", "/media/n5.mp3"});
        QCOMPARE(v->files().size(), 10);
        QCOMPARE(v->files().mid(8), QStringList({"/media/n1.mp3", "/media/n2.mp3"}));
        QCOMPARE(v->toast_text(), QString("Batch limit is 10 files; extra files were skipped."));
        QCOMPARE(v->toast_colour(), QString(ui::theme::WARN));
        QTRY_COMPARE(v->findChildren<QFrame*>("file_row").size(), 10);

        // ✕ removes its file; adding one again clears the warning.
        QTest::mouseClick(v->findChildren<QFrame*>("file_row").at(0)->findChild<QPushButton*>("remove_file_button"),
                          Qt::LeftButton);
        QCOMPARE(v->files().size(), 9);
        QVERIFY(!v->files().contains("/media/f1.mp3"));
        v->add_files({"/media/f1.mp3"});
        QCOMPARE(v->toast_text(), QString());

        // A cancelled dialog changes nothing; an unusable limit counts as 10.
        dialogs_->next_open = {};
        v->select_files();
        QCOMPARE(v->files().size(), 10);
        fixture_.window->controller().cfg()->set("file_transcribe_batch_limit", "many");
        v->add_files({"/media/x.mp3"});
        QCOMPARE(v->toast_text(), QString("Batch limit is 10 files; extra files were skipped."));
        fixture_.window->controller().cfg()->set("file_transcribe_supported_exts", util::Json::array());
        v->select_files();
        QCOMPARE(dialogs_->asked_pattern, QString("*.mp3 *.wav *.m4a *.flac *.webm *.ogg *.mp4 *.mkv"));
    }

    // Before the model is loaded: the warning, and the load is asked for (once).
    void transcribe_while_the_model_loads() {
        fixture_.fakes.script->blocked_loads = {1};
        auto* v = open_view(false);
        v->add_files({wav("a.wav")});
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QCOMPARE(v->toast_text(), QString("The speech model is still loading. Try again in a moment."));
        QVERIFY(!v->busy());
        QCOMPARE(fixture_.fakes.script->built.load(), 1);
        fixture_.fakes.script->release_load(1);
        QTRY_COMPARE(int(fixture_.window->controller().phase()), int(ui::EngineController::Phase::ReadyArmed));
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QVERIFY(v->busy());
        QTRY_COMPARE(v->title(), QString("Transcription results"));
    }

    // Cancel during the second of three files: the first is complete, the
    // second partial (or without speech when nothing was recognised yet), the
    // third never started; dictation paused and re-armed once.
    void cancel_during_the_second_file_data() {
        QTest::addColumn<bool>("before_first_segment");
        QTest::addColumn<QString>("second_hint_name");
        QTest::addColumn<QString>("second_hint");
        QTest::addColumn<QString>("second_body");
        QTest::newRow("after a segment") << false << "result_partial" << "Partial (canceled before finishing)."
                                         << "seg1";
        QTest::newRow("before any segment") << true << "result_no_speech" << "No speech detected in this file."
                                            << "<missing result_body>";
    }
    void cancel_during_the_second_file() {
        QFETCH(bool, before_first_segment);
        QFETCH(QString, second_hint_name);
        QFETCH(QString, second_hint);
        QFETCH(QString, second_body);
        auto* v = open_view();
        test::SpeechCall second{3, !before_first_segment};
        second.hold_before_first = before_first_segment;
        model_->script({{2}, second, {2}});
        v->add_files({wav("one.wav"), wav("two.wav"), wav("three.wav")});
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QCOMPARE(v->title(), QString::fromUtf8("Transcribing\u2026"));
        QTRY_VERIFY(model_->holding());
        QTRY_COMPARE(text_of(v, "progress_line"), QString::fromUtf8("Transcribing 2/3: two.wav"));
        QTRY_VERIFY(v->findChild<QProgressBar*>("progress_bar")->value() >= 333);
        QCOMPARE(fixture_.fakes.script->pauses.load(), 1);
        QCOMPARE(fixture_.fakes.script->resumes.load(), 0);
        QTest::mouseClick(button(v, "cancel_button"), Qt::LeftButton);
        QCOMPARE(v->toast_text(), QString::fromUtf8("Canceling after the current file\u2026"));
        QCOMPARE(v->toast_colour(), QString(ui::theme::WARN));
        model_->release();

        QTRY_COMPARE(v->title(), QString("Transcription results"));
        QCOMPARE(v->toast_text(), QString("Canceled. Showing what finished."));
        QCOMPARE(v->toast_colour(), QString(ui::theme::WARN));
        QCOMPARE(model_->calls(), 2);
        QCOMPARE(model_->threads(), (std::vector<std::string>{"file-transcribe", "file-transcribe"}));
        QCOMPARE(fixture_.fakes.script->resumes.load(), 1);
        const auto c = cards(v);
        QCOMPARE(c.size(), 2);
        QCOMPARE(text_of(c[0], "result_body"), QString("seg1\nseg2"));
        QCOMPARE(text_of(c[1], second_hint_name.toUtf8().constData()), second_hint);
        QCOMPARE(text_of(c[1], "result_body"), second_body);

        // New batch: back to an empty input page, the format kept.
        QTest::mouseClick(button(v, "new_batch_button"), Qt::LeftButton);
        QCOMPARE(v->title(), QString("Transcribe a file"));
        QVERIFY(v->files().isEmpty());
        QVERIFY(!v->busy());
    }

    // A silent file in WebVTT, an undecodable one and a good one; Save and Copy.
    void results_save_and_copy() {
        auto* v = open_view();
        QTest::mouseClick(v->findChild<QRadioButton*>("format_vtt"), Qt::LeftButton);
        QCOMPARE(v->format(), QString("vtt"));
        const fs::path garbage = media_ / "garbage.mp3";
        test::write_text(garbage, "this is not a media file at all");
        model_->script({{0}, {2}});
        v->add_files({wav("silence.wav"), QString::fromStdString(garbage.string()), wav("talk.wav")});
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QTRY_COMPARE(v->title(), QString("Transcription results"));
        QCOMPARE(v->toast_text(), QString("Done."));
        QCOMPARE(v->toast_colour(), QString(ui::theme::OK));
        const auto c = cards(v);
        QCOMPARE(c.size(), 3);
        QCOMPARE(text_of(c[0], "result_no_speech"), QString("No speech detected in this file."));
        QCOMPARE(text_of(c[1], "result_failed"), "Failed: " + QString(file_transcribe::UNREADABLE_MESSAGE));
        const QString body = text_of(c[2], "result_body");
        QCOMPARE(body, QString("WEBVTT\n\n00:00:00.000 --> 00:00:00.400\nseg1\n\n00:00:00.400 --> 00:00:00.800\nseg2\n"));
        // The short cards (failed, no speech) line up with the full one, also
        // in a window wider than their hints.
        fixture_.window->resize(1200, 800);
        QTest::qWait(20);
        for (QWidget* card : c) {
            QCOMPARE(card->width(), c[2]->width());
            auto* title = card->findChildren<QLabel*>().value(0);
            QCOMPARE(title->mapTo(card, QPoint(0, 0)).x(), c[2]->findChildren<QLabel*>().value(0)->mapTo(c[2], QPoint(0, 0)).x());
        }
        QCOMPARE(c[1]->findChild<QLabel*>("result_failed")->mapTo(c[1], QPoint(0, 0)).x(),
                 c[2]->findChild<QPlainTextEdit*>("result_body")->mapTo(c[2], QPoint(0, 0)).x());

        // Save proposes talk_transcript.vtt beside the source and writes the body.
        const fs::path out = fixture_.data->path() / "saved ü.vtt";
        dialogs_->next_save = QString::fromStdString(out.string());
        QTest::mouseClick(c[2]->findChild<QPushButton*>("save_button"), Qt::LeftButton);
        QCOMPARE(dialogs_->asked_initial, QString::fromStdString((media_ / "talk_transcript.vtt").string()));
        QCOMPARE(dialogs_->asked_extension, QString(".vtt"));
        QCOMPARE(v->toast_text(), QString::fromUtf8("Saved: saved ü.vtt"));
        QCOMPARE(QString::fromStdString(test::read_text(out)), body);

        // A folder that does not exist: the error, nothing written.
        dialogs_->next_save = QString::fromStdString((fixture_.data->path() / "no such dir" / "x.vtt").string());
        QTest::mouseClick(c[2]->findChild<QPushButton*>("save_button"), Qt::LeftButton);
        QVERIFY2(v->toast_text().startsWith("Could not write file: "), qPrintable(v->toast_text()));
        QCOMPARE(v->toast_colour(), QString(ui::theme::DANGER));
        // Cancelling the save dialog does nothing.
        dialogs_->next_save.clear();
        QTest::mouseClick(c[2]->findChild<QPushButton*>("save_button"), Qt::LeftButton);
        QVERIFY(v->toast_text().startsWith("Could not write file: "));

        QTest::mouseClick(c[2]->findChild<QPushButton*>("copy_button"), Qt::LeftButton);
        QCOMPARE(v->toast_text(), QString("Copied to clipboard."));
        QCOMPARE(QGuiApplication::clipboard()->text(), body);
    }

    // The format and the folder files came from are kept for the next visit
    // and the next run (in config.json); the first dialog opens at home.
    void remembers_format_and_folder() {
        fixture_.fakes.script->blocked_loads = {1};
        auto* v = open_view(false);
        QCOMPARE(v->format(), QString("text"));
        QTest::mouseClick(v->findChild<QRadioButton*>("format_srt"), Qt::LeftButton);
        dialogs_->next_open = {wav("a.wav")};
        v->select_files();
        QCOMPARE(dialogs_->asked_folder, QDir::homePath());
        const auto saved = core::load_config();
        QCOMPARE(QString::fromStdString(saved->get_string("file_transcribe_format")), QString("srt"));
        QCOMPARE(fs::path(saved->get_string("file_transcribe_folder")), media_);

        fixture_.window->show_dashboard();
        fixture_.window->show_file_transcriber();
        v = dynamic_cast<ui::FileTranscriberView*>(fixture_.window->current_view());
        QVERIFY(v);
        v->set_dialogs(dialogs_);
        QCOMPARE(v->format(), QString("srt"));
        QVERIFY(v->findChild<QRadioButton*>("format_srt")->isChecked());
        v->select_files();
        QCOMPARE(fs::path(dialogs_->asked_folder.toStdString()), media_);
        // A remembered folder that went away: home again.
        fs::remove_all(media_);
        v->select_files();
        QCOMPARE(dialogs_->asked_folder, QDir::homePath());
    }

    // The bar moves with the recogniser's segments inside a file, and the
    // page has its time-left line.
    void progress_moves_within_a_file() {
        auto* v = open_view();
        model_->script({{3, true}});
        v->add_files({wav("long.wav")});
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QTRY_VERIFY(model_->holding());
        auto* bar = v->findChild<QProgressBar*>("progress_bar");
        QTRY_VERIFY(bar->value() > 0);
        QVERIFY(bar->value() < 1000);
        QCOMPARE(text_of(v, "time_left"), QString::fromUtf8("Estimating time left\u2026"));
        model_->release();
        QTRY_COMPARE(v->title(), QString("Transcription results"));
    }

    void time_left_wording_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("nearly") << 4.0 << QString::fromUtf8("Almost done\u2026");
        QTest::newRow("seconds") << 23.0 << "About 25 seconds left";
        QTest::newRow("under a minute") << 56.0 << "About 1 minute left";
        QTest::newRow("minutes") << 200.0 << "About 3 minutes left";
        QTest::newRow("unknown") << -1.0 << "";
    }
    void time_left_wording() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(ui::time_left_text(seconds)), text);
    }

    // A single file that cannot be read; its name, which looks like markup, is shown as it is.
    void a_single_unreadable_file_fails() {
        auto* v = open_view();
        v->add_files({QString::fromStdString((media_ / "<b>missing.mp4").string())});
        auto* name = v->findChild<QLabel*>("file_name");
        QCOMPARE(name->text(), QString("<b>missing.mp4"));
        QVERIFY(shows_as_typed(name));
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QTRY_COMPARE(v->title(), QString("Transcription results"));
        QCOMPARE(v->toast_text(), QString("Could not transcribe the selected file(s)."));
        QCOMPARE(v->toast_colour(), QString(ui::theme::DANGER));
        QCOMPARE(model_->calls(), 0);
        const auto c = cards(v);
        QCOMPARE(c.size(), 1);
        QCOMPARE(text_of(c[0], "result_failed"), "Failed: " + QString(file_transcribe::UNREADABLE_MESSAGE));
        auto* title = static_cast<ui::Card*>(c[0])->title_label();
        QCOMPARE(title->text(), QString("<b>missing.mp4"));
        QVERIFY(shows_as_typed(title));
    }

    // A GPU failure moves the engine to its CPU model once, and the file still succeeds.
    void gpu_failure_retries_on_the_cpu() {
        auto cpu = std::make_shared<test::ScriptedSpeechModel>("cpu");
        fixture_.fakes.script->cpu_model = cpu;
        auto* v = open_view();
        model_->script({{0, false, "CUDA failed with error out of memory"}});
        v->add_files({wav("a.wav"), wav("b.wav")});
        QTest::mouseClick(button(v, "transcribe_button"), Qt::LeftButton);
        QTRY_COMPARE(v->title(), QString("Transcription results"));
        QCOMPARE(fixture_.fakes.script->cpu_switches.load(), 1);
        const auto c = cards(v);
        QCOMPARE(text_of(c[0], "result_body"), QString("cpu1\ncpu2"));
        QCOMPARE(text_of(c[1], "result_body"), QString("cpu1\ncpu2"));  // the engine's model is the CPU one now
        QCOMPARE(model_->calls(), 1);
    }

    // A pause the user chose on the dashboard survives a batch.
    void a_paused_dictation_stays_paused() {
        auto& w = fixture_.open(true, "tiny", false);
        QTRY_COMPARE(int(w.controller().phase()), int(ui::EngineController::Phase::ReadyArmed));
        w.controller().toggle_dictation();
        QVERIFY(!w.controller().armed());
        w.show_file_transcriber();
        auto* v = dynamic_cast<ui::FileTranscriberView*>(w.current_view());
        v->add_files({wav("a.wav")});
        v->start_batch();
        QTRY_COMPARE(v->title(), QString("Transcription results"));
        QCOMPARE(fixture_.fakes.script->resumes.load(), 0);
        v->go_back();
        QCOMPARE(fixture_.fakes.script->resumes.load(), 0);
    }

    // Back during a batch cancels it; the worker re-arms dictation and its results are dropped.
    void back_during_a_batch() {
        auto* v = open_view();
        model_->script({{3, true}, {2}});
        v->add_files({wav("a.wav"), wav("b.wav")});
        v->start_batch();
        QTRY_VERIFY(model_->holding());
        QPointer<QWidget> gone = v;
        QTest::mouseClick(button(v, "back_button"), Qt::LeftButton);
        QTRY_VERIFY(fixture_.window->dashboard() != nullptr);
        QTRY_VERIFY(gone.isNull());
        model_->release();
        QTRY_COMPARE(fixture_.fakes.script->resumes.load(), 1);
        QCOMPARE(model_->calls(), 1);
        QTest::qWait(50);
        QVERIFY(fixture_.window->dashboard() != nullptr);
    }
};

int main(int argc, char** argv) { return test::run_offscreen_tests<FileTranscriberLogic>(argc, argv); }

#include "test_file_transcriber.moc"
