// The history and file views as a person sees them on the rig's Xvfb with a
// window manager: a screenshot of every page (PNG artefacts), a pixel probe
// of the red word, a real transcription of a generated video with a random
// micro model, and Copy read back from the X clipboard by another program.
#include "media_fixtures.hpp"
#include "qtest_app.hpp"
#include "scripted_speech_model.hpp"
#include "window_fixture.hpp"
#include "file_transcribe/formats.hpp"
#include "personal/history.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"
#include "ui/file_transcriber/file_transcriber_view.hpp"
#include "ui/history/change_spans.hpp"
#include "ui/history/history_view.hpp"
#include "ui/theme/theme.hpp"
#include "ui/window/parlino_app.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <memory>

using namespace loquanta;
namespace fs = std::filesystem;

namespace {

using test::grab_screen;

void save(QWidget* top, const QString& name) { QVERIFY(test::save_screenshot(top, name)); }

// Pixels of a screen rectangle drawn in a strong red (the glyphs of a changed word).
int red_pixels(const QImage& screen, const QRect& global) {
    int n = 0;
    for (int y = global.top(); y <= global.bottom(); ++y)
        for (int x = global.left(); x <= global.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (c.red() > 170 && c.green() < 110 && c.blue() < 110) ++n;
        }
    return n;
}

// The screen rectangle of characters [start, end) of a text box.
QRect glyph_rect(QPlainTextEdit* box, std::size_t start, std::size_t end) {
    const QString text = box->toPlainText();
    auto utf16 = [&text](std::size_t chars) {
        return static_cast<int>(QString::fromStdU32String(text.toStdU32String().substr(0, chars)).size());
    };
    QTextCursor c(box->document());
    c.setPosition(utf16(start));
    const QRect left = box->cursorRect(c);
    c.setPosition(utf16(end));
    const QRect right = box->cursorRect(c);
    const QPoint top_left = box->viewport()->mapToGlobal(left.topLeft());
    return QRect(top_left.x() + 1, top_left.y(), right.left() - left.left() - 2, left.height());
}

struct ScriptedDialogs final : ui::FileDialogs {
    QStringList next_open;
    QStringList open_files(QWidget*, const QString&, const QString&, const QList<ui::FileType>&) override {
        return next_open;
    }
    QString save_file(QWidget*, const QString&, const QString&, const QString&, const QList<ui::FileType>&) override {
        return {};
    }
};

}  // namespace

class ViewsScreen : public QObject {
    Q_OBJECT

    test::WindowFixture fixture_;

    ui::ParlinoApp& place(ui::ParlinoApp& w) {
        w.move(20, 40);
        if (!QTest::qWaitForWindowExposed(&w)) qWarning("window not exposed");
        return w;
    }

private Q_SLOTS:
    void initTestCase() {
        LOQUANTA_QREQUIRE_RIG("x11_display");
        LOQUANTA_QREQUIRE_RIG("wm");
    }
    void init() { fixture_.set_up(); }
    void cleanup() { fixture_.tear_down(); }

    void history_pages() {
        personal::HistoryStore store;
        // Older transcripts, so that the list ends with its "Load more" footer.
        for (int i = 1; i <= 40; ++i)
            QVERIFY(store.append("Older note number " + std::to_string(i) + ".", "dictation", ""));
        QVERIFY(store.append("Remind me to send the quarterly numbers to Dana before the Thursday meeting.",
                             "dictation", ""));
        QVERIFY(store.append("select all", "command", ""));
        const auto id = store.append("🎉 The party starts at nine tonight, bring snacks.", "streaming", "");
        QVERIFY(id);
        QVERIFY(store.update_edit(*id, "🎉 The party starts at ten tonight, bring snacks."));
        auto& w = place(fixture_.open(true, "tiny", false));
        w.show_history();
        auto* view = dynamic_cast<ui::HistoryView*>(w.current_view());
        QVERIFY(view);
        QTest::qWait(300);
        save(&w, "history-list");

        // The edited record: only "ten" is red on screen, though an emoji comes before it.
        view->open_record(0);
        QTest::qWait(300);
        save(&w, "history-editor");
        auto* box = view->editor();
        const auto spans = view->marked();
        QCOMPARE(spans.size(), std::size_t(1));
        const QImage screen = grab_screen();
        const int red = red_pixels(screen, glyph_rect(box, spans[0].start, spans[0].end));
        QVERIFY2(red >= 8, qPrintable(QString("only %1 red pixels on the changed word").arg(red)));
        QCOMPARE(red_pixels(screen, glyph_rect(box, 2, 22)), 0);  // "The party starts at "

        // Saving returns to the list with what was learned in the toast line.
        box->setPlainText(QString::fromUtf8("🎉 The party starts at ten tonight, bring Kombucha."));
        QTest::mouseClick(view->findChild<QPushButton*>("save_button"), Qt::LeftButton);
        QVERIFY(!view->in_editor());
        QVERIFY(view->toast_text().startsWith("Learned"));
        QScrollBar* bar = view->scroll_area()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);  // laid out
        QTest::qWait(100);
        bar->setValue(bar->maximum());
        QTest::qWait(300);
        save(&w, "history-saved");
    }

    // The progress page, held mid-file by a scripted model.
    void file_progress_page() {
        auto model = std::make_shared<test::ScriptedSpeechModel>();
        model->script({{3, true}});
        fixture_.fakes.script->model = model;
        auto& w = place(fixture_.open(true, "tiny", false));
        QTRY_COMPARE(int(w.controller().phase()), int(ui::EngineController::Phase::ReadyArmed));
        w.show_file_transcriber();
        auto* view = dynamic_cast<ui::FileTranscriberView*>(w.current_view());
        view->add_files({QString::fromStdString(test::media_file("speech.wav").string())});
        view->start_batch();
        QTRY_VERIFY(model->holding());
        QTest::qWait(300);
        save(&w, "file-progress");
        model->release();
        QTRY_COMPARE(view->title(), QString("Transcription results"));
    }

    // The input page without files: "Transcribe" looks disabled, not teal.
    // Then results with a silent, an unreadable and a good file: the short
    // cards line up with the full one.
    void file_input_empty_and_mixed_results() {
        auto model = std::make_shared<test::ScriptedSpeechModel>();
        model->script({{0}, {2}});
        fixture_.fakes.script->model = model;
        auto& w = place(fixture_.open(true, "tiny", false));
        w.resize(1000, 720);
        QTRY_COMPARE(int(w.controller().phase()), int(ui::EngineController::Phase::ReadyArmed));
        w.show_file_transcriber();
        auto* view = dynamic_cast<ui::FileTranscriberView*>(w.current_view());
        QTest::qWait(300);
        save(&w, "file-input-empty");
        auto* transcribe = view->findChild<QPushButton*>("transcribe_button");
        QVERIFY(!transcribe->isEnabled());
        const QColor fill = grab_screen().pixelColor(transcribe->mapToGlobal(QPoint(10, transcribe->height() / 2)));
        QVERIFY2(test::near(fill, QColor(ui::theme::SURFACE_2)), qPrintable(fill.name()));

        const fs::path dir = fixture_.data->path() / "mixed";
        fs::create_directories(dir);
        test::write_text(dir / "notes.mp3", "this is not a media file at all");
        view->add_files({QString::fromStdString(test::media_file("speech.wav").string()),
                         QString::fromStdString((dir / "notes.mp3").string()),
                         QString::fromStdString(test::media_file("speech.wav").string() + ".missing")});
        view->add_files({QString::fromStdString(test::media_file("talk ü 日本.m4a").string())});
        view->start_batch();
        QTRY_COMPARE(view->title(), QString("Transcription results"));
        QTest::qWait(300);
        save(&w, "file-results-mixed");
        const auto cards = view->findChildren<QWidget*>("result_card");
        QVERIFY(cards.size() >= 3);
        // Every card's title and first line start 18 px in from its left edge.
        for (QWidget* card : cards) {
            QCOMPARE(card->width(), cards.front()->width());
            auto* title = card->findChildren<QLabel*>().value(0);
            QVERIFY(title);
            QCOMPARE(title->mapTo(card, QPoint(0, 0)).x() + title->contentsMargins().left(), 18 + 1);
        }
        const QPoint hint = view->findChild<QLabel*>("result_failed")->mapToGlobal(QPoint(0, 0));
        QCOMPARE(hint.x(), cards.front()->mapToGlobal(QPoint(0, 0)).x() + 18 + 1);
    }

    // A real batch: the engine loads a random micro model and transcribes a generated video.
    void file_transcription_for_real() {
        const fs::path model = test::test_model({.size = "micro"});
        auto cfg = core::load_config();
        cfg->set("first_run_done", true);
        cfg->set("model", model.string());
        cfg->set("device", "cpu");
        cfg->set("local_files_only", true);
        cfg->set("language", "en");
        ui::WindowOptions options;
        options.show_tray = false;
        options.quit_limit = std::chrono::milliseconds(5000);
        ui::ParlinoApp w(cfg, options);
        w.show();
        place(w);
        QTRY_VERIFY_WITH_TIMEOUT(w.controller().model_loaded(), 60000);

        w.show_file_transcriber();
        auto* view = dynamic_cast<ui::FileTranscriberView*>(w.current_view());
        auto dialogs = std::make_shared<ScriptedDialogs>();
        dialogs->next_open = {QString::fromStdString(test::media_file("speech.mp4").string()),
                              QString::fromStdString(test::media_file("talk ü 日本.m4a").string())};
        view->set_dialogs(dialogs);
        QTest::mouseClick(view->findChild<QPushButton*>("select_files_button"), Qt::LeftButton);
        QTest::mouseClick(view->findChild<QRadioButton*>("format_srt"), Qt::LeftButton);
        QTest::qWait(300);
        save(&w, "file-input");

        QTest::mouseClick(view->findChild<QPushButton*>("transcribe_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(view->title() == "Transcription results", 120000);
        QCOMPARE(view->toast_text(), QString("Done."));
        const auto& results = view->results();
        QCOMPARE(results.size(), std::size_t(2));
        for (const auto& r : results) QVERIFY2(!r.error, r.error ? r.error->c_str() : "");
        auto cards = view->findChildren<QWidget*>("result_card");
        QCOMPARE(cards.size(), 2);
        auto* body_box = cards[0]->findChild<QPlainTextEdit*>("result_body");
        QVERIFY(body_box);
        const QString body = body_box->toPlainText();
        QCOMPARE(body, QString::fromStdString(file_transcribe::format_segments(results[0].segments, "srt")));
        QVERIFY2(body.startsWith("1\n00:00:"), qPrintable(body));
        QTest::qWait(300);
        save(&w, "file-results");

        // Copy, read back by xclip (our event loop keeps serving the selection meanwhile).
        QTest::mouseClick(cards[0]->findChild<QPushButton*>("copy_button"), Qt::LeftButton);
        QCOMPARE(view->toast_text(), QString("Copied to clipboard."));
        QProcess xclip;
        xclip.start("xclip", {"-selection", "clipboard", "-o"});
        QTRY_VERIFY_WITH_TIMEOUT(xclip.state() == QProcess::NotRunning, 10000);
        QCOMPARE(QString::fromUtf8(xclip.readAllStandardOutput()), body);
        w.quit();
    }
};

int main(int argc, char** argv) { return test::run_screen_tests<ViewsScreen>(argc, argv); }

#include "test_views_screen.moc"
