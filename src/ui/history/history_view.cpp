#include "ui/history/history_view.hpp"

#include "ui/history/relative_time.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"
#include "util/text.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace loquanta::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A list row: a press anywhere on it (labels pass their presses on) opens the record.
class HistoryRow : public QFrame {
public:
    HistoryRow(QWidget* parent, std::function<void()> open) : QFrame(parent), open_(std::move(open)) {
        setObjectName("history_row");
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QString("QFrame#history_row { background: %1; border: 1px solid %2; border-radius: %3px; }")
                          .arg(theme::SURFACE_2, theme::BORDER, QString::number(theme::RADIUS_SM)));
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        // Later: the row is destroyed with the list.
        QTimer::singleShot(0, this, [open = open_] { open(); });
    }

private:
    std::function<void()> open_;
};

// The record's `key` when it is a string.
std::optional<std::string> text_field(const util::Json& record, const char* key) {
    return record.is_object() ? util::get_string(record, key) : std::nullopt;
}

// What the record shows: the edit when it has one, else the original.
std::string display_text(const util::Json& record) {
    const auto edited = text_field(record, "edited");
    if (edited && !edited->empty()) return *edited;
    return text_field(record, "original").value_or("");
}

// Document positions (UTF-16 units) of each character offset of `text`.
std::vector<int> utf16_positions(const QString& text) {
    std::vector<int> out;
    out.reserve(static_cast<std::size_t>(text.size()) + 1);
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()) continue;
        out.push_back(i);
    }
    out.push_back(static_cast<int>(text.size()));
    return out;
}

}  // namespace

HistoryView::HistoryView(QWidget* parent, std::function<void()> show_dashboard, std::function<void()> on_learned,
                         std::shared_ptr<HistoryServices> services)
    : ViewShell(parent, "history_view", [this] { if (show_dashboard_) show_dashboard_(); }, 16),
      show_dashboard_(std::move(show_dashboard)), on_learned_(std::move(on_learned)), services_(std::move(services)) {
    recolour_timer_ = new QTimer(this);
    recolour_timer_->setSingleShot(true);
    recolour_timer_->setInterval(RECOLOUR_DELAY_MS);
    connect(recolour_timer_, &QTimer::timeout, this, [this] { recolour(); });
    show_list();
}

PageBounds HistoryView::_page_bounds(int total, int shown, int step) {
    PageBounds b;
    b.start = std::max(0, shown);
    b.end = std::min(total, b.start + std::max(0, step));
    b.remaining = std::max(0, total - b.end);
    return b;
}

QString HistoryView::preview_text(const util::Json& record) {
    const std::u32string text = util::to_u32(util::strip(display_text(record)));
    if (text.empty()) return "(empty)";
    if (text.size() > static_cast<std::size_t>(PREVIEW_CHARS))
        return q(util::to_utf8(text.substr(0, PREVIEW_CHARS))) + QString::fromUtf8("\u2026");
    return q(util::to_utf8(text));
}

QString HistoryView::learn_summary(const personal::LearnResult& result) {
    const auto& corrections = result.corrections;
    const std::size_t n = corrections.is_array() ? corrections.size() : 0;
    if (n == 1) {
        const util::Json& c = corrections[0];
        const QString to = q(util::string_or(c, "to", ""));
        if (util::string_or(c, "case", "") == "force")
            return QString::fromUtf8("Learned: '%1' \u2014 Loquanta will spell it right next time.").arg(to);
        return QString::fromUtf8("Learned: '%1' \u2192 '%2'.").arg(q(util::string_or(c, "from", "")), to);
    }
    if (n >= 2) return QString("Learned %1 corrections.").arg(n);
    if (result.terms.size() == 1)
        return QString::fromUtf8("Learned: '%1' \u2014 Loquanta will recognize it better.").arg(q(result.terms[0]));
    if (result.terms.size() >= 2) return QString("Learned %1 new words.").arg(result.terms.size());
    return "Saved your edit. (Nothing specific to learn from this one.)";
}

// --- list mode -----------------------------------------------------------------

void HistoryView::show_list() {
    current_.reset();
    baseline_.clear();
    editor_ = nullptr;
    recolour_timer_->stop();
    set_title("History");
    clear_area();
    shown_ = 0;
    footer_ = nullptr;
    records_.clear();
    try {
        records_ = services_->load(LOAD_LIMIT);
    } catch (...) {
        records_.clear();
    }
    if (records_.empty()) {
        auto* none = hint_label(nullptr, "No transcripts yet. Dictate something and it'll show up here.",
                                theme::TEXT_MUTED, 620);
        none->setObjectName("empty_history_hint");
        add_row(none, 8, 16, 8, 16);
        return;
    }
    build_rows(INITIAL_ROWS);
}

void HistoryView::load_more() {
    if (in_editor() || shown_ >= total()) return;
    build_rows(LOAD_MORE_STEP);
}

QWidget* HistoryView::make_head(const util::Json& record, QWidget* parent) const {
    auto* head = new QWidget(parent);
    head->setObjectName("record_head");
    auto* line = new QHBoxLayout(head);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    const util::Json* ts = record.is_object() ? util::find_member(record, "ts") : nullptr;
    auto* when = text_label(head, q(relative_time(ts ? *ts : util::Json(), epoch_now())), "small", theme::TEXT_FAINT);
    when->setObjectName("record_time");
    line->addWidget(when);
    line->addSpacing(8);
    std::string mode = text_field(record, "mode").value_or("");
    auto* badge = new Badge(head, q(mode.empty() ? "dictation" : mode), theme::SURFACE_3, theme::TEXT_MUTED);
    badge->setObjectName("mode_badge");
    line->addWidget(badge);
    line->addStretch(1);
    return head;
}

void HistoryView::build_rows(int step) {
    const PageBounds b = _page_bounds(total(), shown_, step);
    replace_footer(0);  // rows go before the footer, which is always last
    for (int i = b.start; i < b.end; ++i) {
        const util::Json& record = records_[static_cast<std::size_t>(i)];
        auto* row = new HistoryRow(nullptr, [this, i] { open_record(i); });
        auto* box = new QVBoxLayout(row);
        box->setContentsMargins(14, 8, 14, 10);
        box->setSpacing(2);
        QWidget* head = make_head(record, row);
        const util::Json* edited = record.is_object() ? util::find_member(record, "edited") : nullptr;
        if (edited && !edited->is_null()) {
            auto* mark = new Badge(head, "Edited", theme::WARN, theme::ON_WARN);
            mark->setObjectName("edited_badge");
            auto* line = static_cast<QHBoxLayout*>(head->layout());
            line->insertSpacing(line->count() - 1, 8);
            line->insertWidget(line->count() - 1, mark);
        }
        box->addWidget(head);
        auto* preview = hint_label(row, preview_text(record), theme::TEXT, 640);
        preview->setObjectName("record_preview");
        box->addWidget(preview);
        add_row(row, 4, 4, 4, 4);
    }
    shown_ = b.end;
    replace_footer(b.remaining);
}

void HistoryView::replace_footer(int remaining) {
    if (footer_) {
        footer_->hide();
        footer_->deleteLater();
        footer_ = nullptr;
    }
    if (remaining <= 0) return;
    auto* count = text_label(nullptr, QString("Showing %1 of %2").arg(shown_).arg(total()), "small", theme::TEXT_MUTED);
    count->setObjectName("showing_label");
    footer_ = add_layout_row(
        button_row({sized(secondary_button(nullptr, "Load more", [this] { load_more(); }), "load_more_button", 130), count},
                   12),
        4, 6, 4, 4);
    footer_->setObjectName("history_footer");
}

// --- editor mode ---------------------------------------------------------------

void HistoryView::open_record(int index) {
    if (index < 0 || index >= total()) return;
    current_ = records_[static_cast<std::size_t>(index)];
    baseline_ = q(text_field(*current_, "original").value_or(""));
    set_title("Edit transcript");
    clear_area();
    footer_ = nullptr;

    add_row(make_head(*current_, nullptr), 8, 2, 8, 6);
    add_row(hint_label(nullptr,
                       "Fix anything that was misheard. Your changes show in red. Save to teach Loquanta; Reset "
                       "restores the original.",
                       theme::TEXT_MUTED, 640),
            8, 0, 8, 8);

    editor_ = new QPlainTextEdit();
    editor_->setObjectName("history_editor");
    editor_->setProperty("kind", "textbox");
    editor_->setFont(theme::font("body"));
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editor_->setFixedHeight(200);
    editor_->setPlainText(q(display_text(*current_)));
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] { request_recolour(); });
    add_row(editor_, 8, 0, 8, 10);

    add_layout_row(
        button_row({sized(secondary_button(nullptr, "Reset to original", [this] { reset(); }), "reset_button", 170),
                    sized(accent_button(nullptr, "Save", [this] { save(); }), "save_button", 120),
                    sized(ghost_button(nullptr, QString::fromUtf8("\u2190  Back to list"), [this] { show_list(); }),
                          "back_to_list_button", 130)}),
        8, 2, 8, 8);
    recolour();
}

void HistoryView::request_recolour() {
    if (!editor_) return;
    recolour_timer_->start();  // restarts a pending one
}

void HistoryView::recolour() {
    recolour_timer_->stop();
    if (!editor_) return;
    ++recolours_;
    try {
        const QString text = editor_->toPlainText();
        const std::vector<int> pos = utf16_positions(text);
        QTextCharFormat changed;
        changed.setForeground(QColor(theme::DANGER));
        QList<QTextEdit::ExtraSelection> marks;
        for (const ChangeSpan& span : change_spans(baseline_.toStdString(), text.toStdString())) {
            if (span.end >= pos.size()) continue;
            QTextEdit::ExtraSelection mark;
            mark.cursor = QTextCursor(editor_->document());
            mark.cursor.setPosition(pos[span.start]);
            mark.cursor.setPosition(pos[span.end], QTextCursor::KeepAnchor);
            mark.format = changed;
            marks.append(mark);
        }
        // All marks replaced in one sweep; they are not part of the text or its undo history.
        editor_->setExtraSelections(marks);
    } catch (...) {
    }
}

std::vector<ChangeSpan> HistoryView::marked() const {
    std::vector<ChangeSpan> out;
    if (!editor_) return out;
    const QString text = editor_->toPlainText();
    auto chars_before = [&text](int utf16) {
        return static_cast<std::size_t>(text.left(utf16).toUcs4().size());
    };
    for (const QTextEdit::ExtraSelection& mark : editor_->extraSelections())
        out.push_back({chars_before(mark.cursor.selectionStart()), chars_before(mark.cursor.selectionEnd())});
    return out;
}

void HistoryView::reset() {
    if (!editor_) return;
    try {
        editor_->setPlainText(baseline_);
        recolour();
        toast("Reset to the original transcript.", theme::TEXT_MUTED);
    } catch (...) {
    }
}

void HistoryView::save() {
    if (!editor_ || !current_) return;
    const std::string edited = util::strip(editor_->toPlainText().toStdString());
    const std::string baseline = baseline_.toStdString();
    try {
        services_->update_edit(text_field(*current_, "id").value_or(""), edited);
    } catch (...) {
    }
    if (!edited.empty() && edited != baseline) {
        personal::LearnResult learned;
        try {
            learned = services_->learn(baseline, edited);
        } catch (...) {
            learned = {};
        }
        try {
            if (on_learned_) on_learned_();
        } catch (...) {
        }
        toast(learn_summary(learned), theme::OK);
    } else {
        toast("Saved (no changes to learn).", theme::OK);
    }
    show_list();
}

}  // namespace loquanta::ui
