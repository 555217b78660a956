// The history view on the offscreen platform: the change marking and time
// tables, paging over a real history file, the editor's marks, debounce and
// reset, and saving with each learn summary (scripted) and with real learning.
#include "qtest_app.hpp"
#include "window_fixture.hpp"
#include "personal/history.hpp"
#include "personal/learn.hpp"
#include "support/scratch_dir.hpp"
#include "ui/history/change_spans.hpp"
#include "ui/history/history_view.hpp"
#include "ui/history/relative_time.hpp"
#include "ui/theme/theme.hpp"
#include "util/text.hpp"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <ctime>
#include <memory>

using namespace loquanta;
using ui::ChangeSpan;
using Spans = std::vector<ChangeSpan>;

// Test tables carry their values in QVariant, so the types used as columns are declared as meta
// types.
Q_DECLARE_METATYPE(Spans)
Q_DECLARE_METATYPE(util::Json)

namespace {

// The words that the spans cover.
QStringList words_at(const std::string& text, const Spans& spans) {
    // Spans count code points, so the text is cut as UTF-32. The end is exclusive and substr wants
    // a length: {4, 7} in "the big cat" takes 3 characters, "big".
    const std::u32string t = util::to_u32(text);
    QStringList out;
    for (const ChangeSpan& s : spans) out << QString::fromStdString(util::to_utf8(t.substr(s.start, s.end - s.start)));
    return out;
}

// A null edited means that the record was never edited, while "" is an edit to nothing. ts is JSON
// rather than a number so that a test can pass null.
util::Json record(const std::string& id, const util::Json& ts, const std::string& original,
                  const util::Json& edited = nullptr, const std::string& mode = "dictation") {
    return {{"id", id}, {"ts", ts}, {"mode", mode}, {"original", original}, {"edited", edited}, {"source_app", nullptr}};
}

// The stores behind the view, scripted: records in memory, learn answers from a script.
struct ScriptedHistory final : ui::HistoryServices {
    std::vector<util::Json> records;
    // Returned by every call of learn() and not used up; a test sets it before it presses Save.
    personal::LearnResult next_learn;
    // Logs of the calls in order, so a test can check both the arguments and that no call was
    // made.
    std::vector<std::pair<std::string, std::string>> learned, edits;
    std::vector<util::Json> load(int limit) override {
        // The limit is cut to the number of records, so 4 records with a larger limit give all 4
        // and the end iterator stays in range.
        return {records.begin(), records.begin() + std::min<std::ptrdiff_t>(limit, std::ssize(records))};
    }
    bool update_edit(const std::string& id, const std::string& edited) override {
        // The call is logged before the id is looked up. A matching record is changed in memory
        // too, so the next load() returns the edit, as a real store would.
        edits.emplace_back(id, edited);
        for (auto& r : records)
            if (r["id"] == id) r["edited"] = edited;
        return true;
    }
    personal::LearnResult learn(const std::string& original, const std::string& edited) override {
        learned.emplace_back(original, edited);
        return next_learn;
    }
};

// The label draws its text as typed, not as markup: it needs the width of
// the characters themselves (a wrapping label takes a second line when narrower).
bool shows_as_typed(const QLabel* label) {
    // The width of the raw string, tags included. Markup that was interpreted would lose its tags
    // and come out narrower than this.
    const int literal = QFontMetrics(label->font()).horizontalAdvance(label->text());
    // A wrapping label has no single width to compare, so its height is taken 20 pixels below and
    // above the literal width. Only text that really needs the literal width gets taller at the
    // lower one.
    if (label->wordWrap()) return label->heightForWidth(literal - 20) > label->heightForWidth(literal + 20);
    return label->sizeHint().width() >= literal;
}

// The shape of one learned correction; the tables below use the modes "force", "preserve" and
// "exact".
util::Json rule(const std::string& from, const std::string& to, const std::string& mode) {
    return {{"from", from}, {"to", to}, {"case", mode}};
}

}  // namespace

// Most tests run on ScriptedHistory, where the answers are fixed; those that need files use
// make_history_services() inside the scratch data folder. Either way the view is reached through
// open(), and its callbacks only raise the two counters.
class HistoryViewLogic : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScratchDataDir> data_;
    // Shared with the view, so a test can change the records while the view is open and then call
    // show_list() to make it read them again.
    std::shared_ptr<ScriptedHistory> store_;
    std::unique_ptr<ui::HistoryView> view_;
    int learned_calls_ = 0;
    int back_calls_ = 0;

    // Replaces the view of an earlier call, so a reference from that call must not be used
    // afterwards. cleanup() ends the life of the last one.
    ui::HistoryView& open(std::shared_ptr<ui::HistoryServices> services) {
        view_ = std::make_unique<ui::HistoryView>(
            nullptr, [this] { ++back_calls_; }, [this] { ++learned_calls_; }, std::move(services));
        view_->resize(900, 600);
        view_->show();
        return *view_;
    }
    QList<QFrame*> rows() { return view_->findChildren<QFrame*>("history_row"); }
    QString footer() {
        auto* l = view_->findChild<QLabel*>("showing_label");
        return l ? l->text() : QString("<no footer>");
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each row of its table, so no
    // record, edit or count carries over.
    void init() {
        data_ = std::make_unique<test::ScratchDataDir>();
        store_ = std::make_shared<ScriptedHistory>();
        learned_calls_ = back_calls_ = 0;
    }
    void cleanup() {
        // The view is destroyed before the data folder that its services may be using.
        view_.reset();
        data_.reset();
    }

    // Spans are half-open ranges in the current text. The red column names the same words in plain
    // form, so a wrong number in a row shows up as a mismatch between the two.
    void change_marking_data() {
        QTest::addColumn<QString>("baseline");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("red");
        QTest::addColumn<Spans>("spans");
        QTest::newRow("replaced") << "teh cat sat" << "the cat sat" << QStringList{"the"} << Spans{{0, 3}};
        // A deleted word has no place in the current text, so there is nothing to mark.
        QTest::newRow("deleted") << "the big cat" << "the cat" << QStringList{} << Spans{};
        QTest::newRow("inserted") << "the cat" << "the big cat" << QStringList{"big"} << Spans{{4, 7}};
        QTest::newRow("capitals") << "corvane rocks" << "Corvane rocks" << QStringList{"Corvane"} << Spans{{0, 7}};
        // Spaces and line breaks only separate words; changing their number or kind marks nothing.
        QTest::newRow("spacing only") << "a b\nc" << "  a\n\nb   c " << QStringList{} << Spans{};
        // The longest common run "a b" counts as kept, so only the moved "c" at 0 to 1 is new.
        QTest::newRow("longest run") << "a b c" << "c a b" << QStringList{"c"} << Spans{{0, 1}};
        // Punctuation belongs to its word: "hello," differs from "hello" and is marked with its
        // comma, 6 characters.
        QTest::newRow("punctuation") << "hello world" << "hello, world" << QStringList{"hello,"} << Spans{{0, 6}};
        // Characters, not bytes or UTF-16 units: the emoji counts one.
        QTest::newRow("emoji before") << QString::fromUtf8("🎉 party at nine") << QString::fromUtf8("🎉 party at ten")
                                      << QStringList{"ten"} << Spans{{11, 14}};
        // "café " is 5 characters though é takes two bytes in UTF-8, so "crema" covers 5 to 10.
        QTest::newRow("accents") << QString::fromUtf8("café crème brûlée") << QString::fromUtf8("café crema brûlée")
                                 << QStringList{"crema"} << Spans{{5, 10}};
        // Offsets run on through the whole text: the first line has 15 characters and the break is
        // one, so the second line starts at 16 and "where" at 16 + 12 = 28.
        QTest::newRow("multi-line") << "first line here\nsecond line there" << "first lime here\nsecond line where"
                                    << QStringList{"lime", "where"} << Spans{{6, 10}, {28, 33}};
        QTest::newRow("empty baseline") << "" << "new words" << QStringList{"new", "words"} << Spans{{0, 3}, {4, 9}};
        QTest::newRow("empty text") << "old words" << "" << QStringList{} << Spans{};
    }
    void change_marking() {
        QFETCH(QString, baseline);
        QFETCH(QString, current);
        QFETCH(QStringList, red);
        QFETCH(Spans, spans);
        // The function is checked on its own first, then through the editor, so a failure tells
        // which of the two is wrong.
        const Spans got = ui::change_spans(baseline.toStdString(), current.toStdString());
        QCOMPARE(got, spans);
        QCOMPARE(words_at(current.toStdString(), got), red);

        // The editor marks exactly those characters (in red).
        store_->records = {record("r1", 0, baseline.toStdString(), current.toStdString())};
        auto& v = open(store_);
        v.open_record(0);
        // An edit to "" opens with the original text instead. The current text is then not on
        // screen, so the comparison of marks is left out for that row.
        QCOMPARE(v.editor()->toPlainText(), current.isEmpty() ? baseline : current);
        if (!current.isEmpty()) QCOMPARE(v.marked(), spans);
        for (const auto& mark : v.editor()->extraSelections())
            QCOMPARE(mark.format.foreground().color(), QColor(ui::theme::DANGER));
    }

    void relative_times_data() {
        QTest::addColumn<double>("age");
        QTest::addColumn<QString>("text");
        QTest::newRow("now") << 0.0 << "just now";
        QTest::newRow("44 s") << 44.9 << "just now";
        // The minutes begin at 45 seconds, not 60, so 45 to 119 seconds all read "1m ago".
        QTest::newRow("45 s") << 45.0 << "1m ago";
        QTest::newRow("119 s") << 119.0 << "1m ago";
        QTest::newRow("2 min") << 120.0 << "2m ago";
        // Units are rounded down: 330 seconds are 5.5 minutes and give "5m ago".
        QTest::newRow("5 min") << 330.0 << "5m ago";
        QTest::newRow("59 min") << 3599.0 << "59m ago";
        QTest::newRow("1 h") << 3600.0 << "1h ago";
        QTest::newRow("23 h") << 86399.0 << "23h ago";
        // One second less than 7 days, the last age in this table that is still given in days.
        QTest::newRow("6 d") << 604799.0 << "6d ago";
        QTest::newRow("future") << -500.0 << "just now";
    }
    void relative_times() {
        QFETCH(double, age);
        QFETCH(QString, text);
        // A fixed present keeps the result independent of the clock and of how long the test
        // takes.
        const double now = 1.7e9;
        QCOMPARE(QString::fromStdString(ui::relative_time(now - age, now)), text);
    }

    void relative_time_edges() {
        // A time that is not a number gives an empty text instead of an error; the third case
        // shows that true is not taken as 1.
        QCOMPARE(ui::relative_time(nullptr, 1e9), std::string());
        QCOMPARE(ui::relative_time("yesterday", 1e9), std::string());
        QCOMPARE(ui::relative_time(true, 1e9), std::string());
        // Ten days old: the local month and day, in English.
        const double ts = 1.7e9;
        // The expected day depends on the time zone of the machine, so it is worked out here with
        // localtime_r and not written down as a constant.
        const std::time_t t = static_cast<std::time_t>(ts);
        std::tm local{};
        localtime_r(&t, &local);
        // Two digits and the terminator; tm_mday goes from 1 to 31, so "%02d" fits exactly.
        char day[3];
        std::snprintf(day, sizeof day, "%02d", local.tm_mday);
        // A table of its own, since month names from the C library would follow the locale.
        const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        QCOMPARE(ui::relative_time(ts, ts + 10 * 86400), std::string(months[local.tm_mon]) + " " + day);
    }

    void page_bounds() {
        using ui::PageBounds;
        // The arguments are total, start and page size; the result is start, end and the number
        // left: 95 - 40 = 55.
        QCOMPARE(ui::HistoryView::_page_bounds(95, 0, 40), (PageBounds{0, 40, 55}));
        // 80 + 40 = 120 is cut to the total of 95, which leaves nothing.
        QCOMPARE(ui::HistoryView::_page_bounds(95, 80, 40), (PageBounds{80, 95, 0}));
        // A negative start counts as 0.
        QCOMPARE(ui::HistoryView::_page_bounds(10, -3, 40), (PageBounds{0, 10, 0}));
        // A negative page size gives an empty page at the start position, with 10 - 4 = 6 records
        // left.
        QCOMPARE(ui::HistoryView::_page_bounds(10, 4, -1), (PageBounds{4, 4, 6}));
        QCOMPARE(ui::HistoryView::_page_bounds(0, 0, 40), (PageBounds{0, 0, 0}));
    }

    // 95 records in the real history file: 40, 80, then all 95 rows, rows never rebuilt.
    void paging_over_the_history_file() {
        // The records are written through a store of the test's own, before the view opens with
        // its own services. 95 records make two full pages of 40 and a last one of 15.
        personal::HistoryStore store;
        for (int i = 1; i <= 95; ++i) QVERIFY(store.append("transcript number " + std::to_string(i), "dictation", ""));
        auto& v = open(ui::make_history_services());
        QCOMPARE(v.title(), QString("History"));
        QCOMPARE(rows().size(), 40);
        QCOMPARE(footer(), QString("Showing 40 of 95"));
        // Newest first: the record appended last is at the top, and number 1 ends up at index 94.
        QCOMPARE(rows().at(0)->findChild<QLabel*>("record_preview")->text(), QString("transcript number 95"));
        // A QPointer turns null when its object is deleted, so the check after the second page
        // proves that loading more kept the existing row.
        QPointer<QFrame> first = rows().at(0);
        QTest::mouseClick(v.findChild<QPushButton*>("load_more_button"), Qt::LeftButton);
        QTRY_COMPARE(rows().size(), 80);
        QTRY_COMPARE(footer(), QString("Showing 80 of 95"));
        QVERIFY(!first.isNull());
        QTest::mouseClick(v.findChild<QPushButton*>("load_more_button"), Qt::LeftButton);
        QTRY_COMPARE(rows().size(), 95);
        // Polled, because the button may be removed only when the event loop runs again.
        QTRY_VERIFY(v.findChild<QPushButton*>("load_more_button") == nullptr);
        QCOMPARE(rows().at(94)->findChild<QLabel*>("record_preview")->text(), QString("transcript number 1"));
    }

    void empty_history_and_rows() {
        auto& v = open(store_);
        QCOMPARE(v.findChild<QLabel*>("empty_history_hint")->text(),
                 QString("No transcripts yet. Dictate something and it'll show up here."));
        const std::string long_text(120, 'x');
        // The four records cover spaces around the text with no time, a long text edited to ""
        // with an empty mode, an empty text, and text with tags.
        store_->records = {record("a", util::Json(), "  plain  "), record("b", 0, long_text, "", ""),
                           record("c", 0, "", nullptr, "streaming"),
                           record("d", 0, "<b>Bold</b> &amp; <i>tags</i>", nullptr, "<i>mode</i>")};
        // Removes the key altogether, since a missing ts is a different case from one that is
        // null.
        store_->records[0].erase("ts");
        v.show_list();
        const auto r = rows();
        QCOMPARE(r.size(), 4);
        QCOMPARE(r[0]->findChild<QLabel*>("record_time")->text(), QString());
        QCOMPARE(r[0]->findChild<QLabel*>("record_preview")->text(), QString("plain"));
        QCOMPARE(r[0]->findChild<QLabel*>("mode_badge")->text(), QString("dictation"));
        QVERIFY(r[0]->findChild<QLabel*>("edited_badge") == nullptr);
        // 120 characters are cut to 90 and an ellipsis. The preview comes from the original here,
        // as the edit is empty.
        QCOMPARE(r[1]->findChild<QLabel*>("record_preview")->text(),
                 QString::fromStdString(std::string(90, 'x')) + QString::fromUtf8("\u2026"));
        // An empty mode is shown as "dictation".
        QCOMPARE(r[1]->findChild<QLabel*>("mode_badge")->text(), QString("dictation"));
        QVERIFY(r[1]->findChild<QLabel*>("edited_badge") != nullptr);  // edited to "" is still an edit
        QCOMPARE(r[2]->findChild<QLabel*>("record_preview")->text(), QString("(empty)"));
        QCOMPARE(r[2]->findChild<QLabel*>("mode_badge")->text(), QString("streaming"));
        // Text that looks like markup is shown as it was dictated.
        QVERIFY(shows_as_typed(r[3]->findChild<QLabel*>("record_preview")));
        QVERIFY(shows_as_typed(r[3]->findChild<QLabel*>("mode_badge")));
        // A press on the preview opens the editor.
        QTest::mouseClick(r[2]->findChild<QLabel*>("record_preview"), Qt::LeftButton);
        QTRY_VERIFY(v.in_editor());
        QCOMPARE(v.title(), QString("Edit transcript"));
        // This button only leaves the editor, while back_button leaves the view through the
        // callback. The count of 1 below proves that the first did not call it.
        QTest::mouseClick(v.findChild<QPushButton*>("back_to_list_button"), Qt::LeftButton);
        QVERIFY(!v.in_editor());
        QTest::mouseClick(v.findChild<QPushButton*>("back_button"), Qt::LeftButton);
        QCOMPARE(back_calls_, 1);
    }

    // Typing recolours once after the pause, not per key; reset clears every mark.
    void debounce_and_reset() {
        store_->records = {record("r", 0, "the cat sat")};
        auto& v = open(store_);
        v.open_record(0);
        QVERIFY(v.marked().empty());
        // Opening a record may already have coloured the text, so the test counts from here and
        // not from zero.
        const int before = v.recolour_count();
        v.editor()->moveCursor(QTextCursor::End);
        QTest::keyClicks(v.editor(), " down");
        QCOMPARE(v.recolour_count(), before);
        QTRY_COMPARE(v.recolour_count(), before + 1);
        // Two more delays pass, so that a second, late pass would be noticed.
        QTest::qWait(ui::HistoryView::RECOLOUR_DELAY_MS * 2);
        QCOMPARE(v.recolour_count(), before + 1);
        // "the cat sat" has 11 characters and the typed space is at 11, so "down" covers 12 to 16.
        QCOMPARE(v.marked(), (Spans{{12, 16}}));
        // Puts up another message first, so the check after the reset cannot pass on an old text.
        v.toast("something else");
        QTest::mouseClick(v.findChild<QPushButton*>("reset_button"), Qt::LeftButton);
        QCOMPARE(v.editor()->toPlainText(), QString("the cat sat"));
        QVERIFY(v.marked().empty());
        QCOMPARE(v.toast_text(), QString("Reset to the original transcript."));
        QCOMPARE(v.toast_colour(), QString(ui::theme::TEXT_MUTED));
        // Reset changes the text too; after two delays, a pass still pending must not have brought
        // marks back.
        QTest::qWait(ui::HistoryView::RECOLOUR_DELAY_MS * 2);
        QVERIFY(v.marked().empty());
    }

    void save_summaries_data() {
        QTest::addColumn<util::Json>("corrections");
        QTest::addColumn<QStringList>("terms");
        QTest::addColumn<QString>("toast");
        QTest::newRow("nothing") << util::Json::array() << QStringList{}
                                 << "Saved your edit. (Nothing specific to learn from this one.)";
        // The correction and the term are the same word, and the toast reports them once.
        QTest::newRow("forced") << util::Json::array({rule("corvane", "Corvane", "force")}) << QStringList{"Corvane"}
                                << QString::fromUtf8("Learned: 'Corvane' \u2014 Loquanta will spell it right next time.");
        QTest::newRow("one rule") << util::Json::array({rule("teh", "the", "preserve")}) << QStringList{}
                                  << QString::fromUtf8("Learned: 'teh' \u2192 'the'.");
        // Corrections take precedence: with two rules and three terms, only the rules are counted.
        QTest::newRow("two rules") << util::Json::array({rule("a", "b", "exact"), rule("c", "d", "preserve")})
                                   << QStringList{"x", "y", "z"} << "Learned 2 corrections.";
        QTest::newRow("one term") << util::Json::array() << QStringList{"Kubernetes"}
                                  << QString::fromUtf8("Learned: 'Kubernetes' \u2014 Loquanta will recognize it better.");
        QTest::newRow("terms") << util::Json::array() << QStringList{"Kubernetes", "Grafana", "Loki"}
                               << "Learned 3 new words.";
    }
    void save_summaries() {
        QFETCH(util::Json, corrections);
        QFETCH(QStringList, terms);
        QFETCH(QString, toast);
        store_->records = {record("r1", 0, "teh corvane sat")};
        store_->next_learn.corrections = corrections;
        for (const QString& t : terms) store_->next_learn.terms.push_back(t.toStdString());
        auto& v = open(store_);
        v.open_record(0);
        // The spaces in front and the line break at the end must be gone in what is stored and
        // learned: both checks below expect "the Corvane sat".
        v.editor()->setPlainText("  the Corvane sat\n");
        QTest::mouseClick(v.findChild<QPushButton*>("save_button"), Qt::LeftButton);
        // Read without waiting, so the save, the learning and the toast must all be done when the
        // click returns.
        QCOMPARE(v.toast_text(), toast);
        QCOMPARE(v.toast_colour(), QString(ui::theme::OK));
        QCOMPARE(store_->edits, (std::vector<std::pair<std::string, std::string>>{{"r1", "the Corvane sat"}}));
        // Learning gets the original transcript and the trimmed edit, in this order.
        QCOMPARE(store_->learned,
                 (std::vector<std::pair<std::string, std::string>>{{"teh corvane sat", "the Corvane sat"}}));
        QCOMPARE(learned_calls_, 1);
        QVERIFY(!v.in_editor());
        QCOMPARE(v.title(), QString("History"));
    }

    // Unchanged text: saved as an edit, nothing learned, the row now "Edited";
    // reopening shows the edit with its differences already red.
    void save_without_changes_and_reopen() {
        store_->records = {record("r1", 0, "teh cat sat")};
        auto& v = open(store_);
        v.open_record(0);
        QTest::mouseClick(v.findChild<QPushButton*>("save_button"), Qt::LeftButton);
        QCOMPARE(v.toast_text(), QString("Saved (no changes to learn)."));
        // The scripted store logs every call, so an empty list means that learn() was not called
        // at all.
        QVERIFY(store_->learned.empty());
        QCOMPARE(learned_calls_, 0);
        QVERIFY(rows().at(0)->findChild<QLabel*>("edited_badge") != nullptr);

        // Changes the record behind the view's back; show_list() has to read it again before
        // open_record() can show the new edit.
        store_->records[0]["edited"] = "the cat sat down";
        v.show_list();
        v.open_record(0);
        QCOMPARE(v.editor()->toPlainText(), QString("the cat sat down"));
        // Compared with the original "teh cat sat", both the corrected first word and the added
        // "down" at 12 to 16 are new.
        QCOMPARE(v.marked(), (Spans{{0, 3}, {12, 16}}));
    }

    // The real stores: the edit is written to history.jsonl and the new word to the vocabulary.
    void save_learns_for_real() {
        personal::HistoryStore store;
        const auto id = store.append("please call corvane tomorrow", "dictation", "");
        QVERIFY(id);
        auto& v = open(ui::make_history_services());
        v.open_record(0);
        v.editor()->setPlainText("please call Corvane tomorrow");
        QTest::mouseClick(v.findChild<QPushButton*>("save_button"), Qt::LeftButton);
        // This is the wording for a new term without a correction rule, as in the "one term" row
        // above.
        QCOMPARE(v.toast_text(), QString::fromUtf8("Learned: 'Corvane' \u2014 Loquanta will recognize it better."));
        QCOMPARE(learned_calls_, 1);
        // Read back through the test's own store, so the edit must have reached the file and not
        // just the view.
        const auto records = store.load(10);
        QCOMPARE(QString::fromStdString(util::string_or(records.at(0), "edited", "")),
                 QString("please call Corvane tomorrow"));
        QVERIFY(personal::load_vocab().contains("Corvane"));
        QVERIFY(rows().at(0)->findChild<QLabel*>("edited_badge") != nullptr);
    }

    // The window's History button opens this view; its Back returns to the dashboard.
    void from_the_window() {
        test::WindowFixture fixture;
        fixture.set_up();
        auto& w = fixture.open(true, "tiny", false);
        QTest::mouseClick(w.current_view()->findChild<QPushButton*>("history_button"), Qt::LeftButton);
        // The cast is null for any other view, so polling it waits until the window has switched.
        QTRY_VERIFY(dynamic_cast<ui::HistoryView*>(w.current_view()) != nullptr);
        QTest::mouseClick(w.current_view()->findChild<QPushButton*>("back_button"), Qt::LeftButton);
        QTRY_VERIFY(w.dashboard() != nullptr);
        fixture.tear_down();
    }
};

int main(int argc, char** argv) { return test::run_offscreen_tests<HistoryViewLogic>(argc, argv); }

#include "test_history_view.moc"
