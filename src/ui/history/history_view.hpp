#pragma once
// HistoryView: past transcripts, newest first, in pages of 40 rows with
// "Load more"; a row opens the editor, where every word that differs from
// the transcript as first pasted is drawn red while the user types. "Save"
// stores the edit, learns corrections and vocabulary from it, has the engine
// reload them and says in one line what was learned.
//
// Everything runs on the UI thread: the store holds at most a few thousand
// short lines and learning is one small file rewrite.

#include "personal/learn.hpp"
#include "ui/history/change_spans.hpp"
#include "ui/history/history_services.hpp"
#include "ui/widgets/view_shell.hpp"
#include "util/json.hpp"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPlainTextEdit;
class QTimer;

namespace loquanta::ui {

struct PageBounds {
    int start = 0;
    int end = 0;
    int remaining = 0;
    bool operator==(const PageBounds&) const = default;
};

class HistoryView : public ViewShell {
public:
    static constexpr int INITIAL_ROWS = 40;
    static constexpr int LOAD_MORE_STEP = 40;
    static constexpr int LOAD_LIMIT = 500;
    static constexpr int PREVIEW_CHARS = 90;
    static constexpr int RECOLOUR_DELAY_MS = 120;

    HistoryView(QWidget* parent, std::function<void()> show_dashboard, std::function<void()> on_learned,
                std::shared_ptr<HistoryServices> services = make_history_services());

    // List mode: reloads the records and builds the first page.
    void show_list();
    void load_more();
    int shown() const { return shown_; }
    int total() const { return static_cast<int>(records_.size()); }

    // Editor mode for the record at this index of the list.
    void open_record(int index);
    bool in_editor() const { return editor_ != nullptr; }
    QPlainTextEdit* editor() const { return editor_; }
    void reset();
    void save();
    // Debounced: one recolour RECOLOUR_DELAY_MS after the last request.
    void request_recolour();
    void recolour();
    int recolour_count() const { return recolours_; }
    // The red words, in characters of the editor's text.
    std::vector<ChangeSpan> marked() const;

    static PageBounds _page_bounds(int total, int shown, int step);
    static QString learn_summary(const personal::LearnResult& result);
    // The list's one-line preview of a record.
    static QString preview_text(const util::Json& record);

private:
    void build_rows(int step);
    void replace_footer(int remaining);
    QWidget* make_head(const util::Json& record, QWidget* parent) const;

    std::function<void()> show_dashboard_;
    std::function<void()> on_learned_;
    std::shared_ptr<HistoryServices> services_;

    std::vector<util::Json> records_;
    int shown_ = 0;
    QWidget* footer_ = nullptr;

    std::optional<util::Json> current_;
    QString baseline_;
    QPlainTextEdit* editor_ = nullptr;
    QTimer* recolour_timer_;
    int recolours_ = 0;
};

}  // namespace loquanta::ui
