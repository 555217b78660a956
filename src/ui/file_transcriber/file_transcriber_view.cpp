#include "ui/file_transcriber/file_transcriber_view.hpp"

#include "file_transcribe/formats.hpp"
#include "file_transcribe/transcribe_file.hpp"
#include "core/config.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/card.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/window/engine_controller.hpp"
#include "ui/window/ui_post.hpp"
#include "util/text.hpp"

#include <QButtonGroup>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace loquanta::ui {

namespace {

struct FormatChoice {
    const char* key;
    const char* label;
};
constexpr FormatChoice kFormats[] = {
    {"text", "Text (.txt)"}, {"srt", "SRT subtitle (.srt)"}, {"vtt", "WebVTT (.vtt)"}};

const char* kDefaultPattern = "*.mp3 *.wav *.m4a *.flac *.webm *.ogg *.mp4 *.mkv";

QString q(const std::string& s) { return QString::fromStdString(s); }

// A card row: `widget` with the card's usual side margins.
void add_to_card(Card* card, int row, QWidget* widget, int left, int top, int right, int bottom) {
    auto* box = new QVBoxLayout();
    box->setContentsMargins(left, top, right, bottom);
    box->addWidget(widget);
    card->grid()->addLayout(box, row, 0);
}

QString native_line_breaks(const QString& text) {
#ifdef _WIN32
    QString out = text;
    return out.replace("\r\n", "\n").replace("\n", "\r\n");
#else
    return text;
#endif
}

}  // namespace

FileTranscriberView::FileTranscriberView(QWidget* parent, EngineController& controller,
                                         std::function<void()> show_dashboard)
    : ViewShell(parent, "file_view", [this] { go_back(); }, 8), controller_(controller),
      show_dashboard_(std::move(show_dashboard)), dialogs_(make_qt_file_dialogs()) {
    post_ = PostTarget::create(this);
    // The format chosen last time, also in an earlier run.
    const QString remembered = q(controller_.cfg()->get_string("file_transcribe_format", "text"));
    for (const FormatChoice& f : kFormats)
        if (remembered == f.key) format_ = f.key;
    show_input_page();
}

FileTranscriberView::~FileTranscriberView() {
    post_->forget();
    cancel_->store(true);
}

int FileTranscriberView::batch_limit() const {
    const std::int64_t limit = controller_.cfg()->get_int("file_transcribe_batch_limit", 10);
    return limit > 0 ? static_cast<int>(std::min<std::int64_t>(limit, 100000)) : 10;
}

QString FileTranscriberView::type_pattern() const {
    QStringList patterns;
    const util::Json exts = controller_.cfg()->get("file_transcribe_supported_exts");
    if (exts.is_array())
        for (const util::Json& e : exts)
            if (e.is_string() && !util::is_blank(e.get<std::string>()))
                patterns << "*" + q(util::strip(e.get<std::string>()));
    return patterns.isEmpty() ? QString(kDefaultPattern) : patterns.join(' ');
}

// --- input page --------------------------------------------------------------

void FileTranscriberView::show_input_page() {
    busy_ = false;
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    results_.clear();
    bar_ = nullptr;
    progress_line_ = nullptr;
    time_left_ = nullptr;
    set_title("Transcribe a file");
    clear_area();

    add_row(hint_label(nullptr,
                       "Pick audio or video files and Loquanta will transcribe them locally with your loaded model. "
                       "Export as plain text or as SRT / WebVTT subtitles.",
                       theme::TEXT_MUTED, 820),
            8, 2, 8, 10);

    auto* files_card = new Card(nullptr, "Files");
    files_card->setObjectName("files_card");
    auto* select_row = button_row({sized(
        accent_button(files_card, QString::fromUtf8("Select files\u2026"), [this] { select_files(); }),
        "select_files_button", 150)});
    select_row->setContentsMargins(18, 0, 18, 8);
    files_card->grid()->addLayout(select_row, 1, 0);
    file_list_box_ = new QWidget(files_card);
    file_list_box_->setObjectName("file_list");
    file_list_ = new QVBoxLayout(file_list_box_);
    file_list_->setContentsMargins(0, 0, 0, 0);
    file_list_->setSpacing(0);
    add_to_card(files_card, 2, file_list_box_, 18, 0, 18, 14);
    add_row(files_card, 4, 0, 4, 12);

    auto* format_card = new Card(nullptr, "Output format");
    format_card->setObjectName("format_card");
    auto* radios = new QHBoxLayout();
    radios->setContentsMargins(18, 0, 18, 14);
    radios->setSpacing(22);
    auto* group = new QButtonGroup(format_card);
    for (const FormatChoice& f : kFormats) {
        auto* radio = new QRadioButton(f.label, format_card);
        radio->setObjectName(QString("format_") + f.key);
        radio->setFont(theme::font("body"));
        radio->setStyleSheet(QString("QRadioButton { color: %1; spacing: 8px; }"
                                     "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 8px;"
                                     " border: 2px solid %2; background: %3; }"
                                     "QRadioButton::indicator:checked { background: %4; border-color: %4; }"
                                     "QRadioButton::indicator:hover { border-color: %5; }")
                                 .arg(theme::TEXT, theme::BORDER, theme::SURFACE_2, theme::ACCENT, theme::ACCENT_DARK));
        radio->setChecked(format_ == f.key);
        group->addButton(radio);
        const QString key = f.key;
        connect(radio, &QRadioButton::toggled, this, [this, key](bool on) {
            if (!on || format_ == key) return;
            format_ = key;
            remember("file_transcribe_format", key);
        });
        radios->addWidget(radio);
    }
    radios->addStretch(1);
    format_card->grid()->addLayout(radios, 1, 0);
    add_row(format_card, 4, 0, 4, 12);

    transcribe_ = sized(accent_button(nullptr, "Transcribe", [this] { start_batch(); }), "transcribe_button", 160);
    add_layout_row(button_row({transcribe_}), 8, 2, 8, 10);

    redraw_file_list();
}

void FileTranscriberView::redraw_file_list() {
    if (!file_list_) return;
    while (QLayoutItem* item = file_list_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    if (files_.isEmpty()) {
        auto* none = hint_label(file_list_box_, "No files selected yet.", theme::TEXT_FAINT);
        none->setObjectName("no_files_hint");
        file_list_->addWidget(none);
    }
    for (const QString& path : files_) {
        auto* row = new QFrame(file_list_box_);
        row->setObjectName("file_row");
        row->setStyleSheet(QString("QFrame#file_row { background: %1; border-radius: %2px; }")
                               .arg(theme::SURFACE_2, QString::number(theme::RADIUS_SM)));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 6, 8, 6);
        auto* name = new QLabel(QFileInfo(path).fileName(), row);
        name->setObjectName("file_name");
        name->setTextFormat(Qt::PlainText);  // file names and messages are shown as they are, never as markup
        name->setFont(theme::font("body"));
        name->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
        line->addWidget(name, 1);
        line->addWidget(sized(ghost_button(row, QString::fromUtf8("\u2715"),
                                           [this, path] {
                                               files_.removeAll(path);
                                               redraw_file_list();
                                           }),
                              "remove_file_button", 34));
        auto* spaced = new QWidget(file_list_box_);
        auto* box = new QVBoxLayout(spaced);
        box->setContentsMargins(0, 2, 0, 2);
        box->addWidget(row);
        file_list_->addWidget(spaced);
    }
    update_transcribe_button();
}

void FileTranscriberView::update_transcribe_button() {
    if (transcribe_) transcribe_->setEnabled(!files_.isEmpty() && !busy_);
}

void FileTranscriberView::select_files() {
    QStringList chosen;
    try {
        chosen = dialogs_->open_files(this, "Select audio or video files", start_folder(),
                                      {{"Audio / video", type_pattern()}, {"All files", "*.*"}});
    } catch (...) {
        return;  // a failed dialog changes nothing
    }
    if (!chosen.isEmpty() && !chosen.first().isEmpty())
        remember("file_transcribe_folder", QFileInfo(chosen.first()).absolutePath());
    add_files(chosen);
}

void FileTranscriberView::add_files(const QStringList& chosen) {
    const int limit = batch_limit();
    bool added = false, skipped = false;
    for (const QString& path : chosen) {
        if (path.isEmpty() || files_.contains(path)) continue;
        if (files_.size() >= limit) {
            skipped = true;
            break;
        }
        files_.append(path);
        added = true;
    }
    if (skipped) toast(QString("Batch limit is %1 files; extra files were skipped.").arg(limit), theme::WARN);
    else if (added) toast({});
    redraw_file_list();
}

QString FileTranscriberView::start_folder() const {
    const QString last = q(controller_.cfg()->get_string("file_transcribe_folder"));
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
}

void FileTranscriberView::remember(const std::string& key, const QString& value) {
    try {
        controller_.cfg()->set(key, value.toStdString());
        core::save_config_keys(*controller_.cfg(), {key});
    } catch (...) {
    }
}

// --- the batch -----------------------------------------------------------------

void FileTranscriberView::start_batch() {
    if (busy_ || files_.isEmpty()) return;
    std::shared_ptr<EnginePort> eng = controller_.engine();
    if (!eng || !controller_.model_loaded() || !eng->speech_model()) {
        toast("The speech model is still loading. Try again in a moment.", theme::WARN);
        try {
            controller_.ensure_engine_started();
        } catch (...) {
        }
        return;
    }
    busy_ = true;
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    batch_format_ = format_;
    FileBatch batch;
    for (const QString& f : files_) batch.files.push_back(f.toStdString());
    batch.engine = std::move(eng);
    batch.cfg = controller_.cfg();
    batch.resume_after = controller_.armed();
    batch.cancel = cancel_;
    show_progress_page();
    batch_clock_.start();
    controller_.tasks().start("file-transcribe", [batch = std::move(batch), post = post_, this] {
        auto results = run_file_batch(batch, [post, this](BatchProgress p) {
            post->post([this, p = std::move(p)] { on_progress(p); });
        });
        // Dropped when the view is gone: its results are discarded with it.
        post->post([this, results = std::move(results)]() mutable { on_batch_done(std::move(results)); });
    });
}

void FileTranscriberView::show_progress_page() {
    set_title(QString::fromUtf8("Transcribing\u2026"));
    clear_area();
    file_list_ = nullptr;
    file_list_box_ = nullptr;
    transcribe_ = nullptr;
    auto* card = new Card(nullptr, "Working");
    card->setObjectName("working_card");
    bar_ = new QProgressBar(card);
    bar_->setObjectName("progress_bar");
    bar_->setRange(0, 1000);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(14);
    bar_->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 7px; }"
                                "QProgressBar::chunk { background: %2; border-radius: 7px; }")
                            .arg(theme::SURFACE_3, theme::ACCENT));
    add_to_card(card, 1, bar_, 18, 0, 18, 8);
    progress_line_ = hint_label(card, QString::fromUtf8("Starting\u2026"), theme::TEXT_MUTED, 780);
    progress_line_->setObjectName("progress_line");
    add_to_card(card, 2, progress_line_, 18, 0, 18, 2);
    time_left_ = hint_label(card, QString::fromUtf8("Estimating time left\u2026"), theme::TEXT_FAINT, 780);
    time_left_->setObjectName("time_left");
    add_to_card(card, 3, time_left_, 18, 0, 18, 14);
    add_row(card, 4, 0, 4, 12);

    add_layout_row(button_row({sized(secondary_button(nullptr, "Cancel", [this] { cancel_batch(); }), "cancel_button", 120)}),
                   8, 2, 8, 8);
}

void FileTranscriberView::cancel_batch() {
    if (!busy_) return;
    cancel_->store(true);
    toast(QString::fromUtf8("Canceling after the current file\u2026"), theme::WARN);
}

void FileTranscriberView::on_progress(const BatchProgress& progress) {
    if (!busy_) return;
    if (progress.fraction && bar_) {
        const double f = std::isfinite(*progress.fraction) ? std::clamp(*progress.fraction, 0.0, 1.0) : 0.0;
        bar_->setValue(static_cast<int>(std::lround(f * 1000)));
        show_time_left(f);
    }
    if (progress.message && progress_line_) progress_line_->setText(q(*progress.message));
}

void FileTranscriberView::show_time_left(double fraction) {
    if (!time_left_ || !batch_clock_.isValid()) return;
    const double elapsed = static_cast<double>(batch_clock_.elapsed()) / 1000.0;
    // Too early to tell: the first seconds include reading and decoding the file.
    if (fraction < 0.02 || elapsed < 2.0) return;
    time_left_->setText(q(time_left_text(elapsed * (1.0 - fraction) / fraction)));
}

void FileTranscriberView::on_batch_done(std::vector<FileResult> results) {
    busy_ = false;
    results_ = std::move(results);
    show_results_page(cancel_->load());
}

// --- results -------------------------------------------------------------------

void FileTranscriberView::show_results_page(bool cancelled) {
    set_title("Transcription results");
    clear_area();
    bar_ = nullptr;
    progress_line_ = nullptr;
    time_left_ = nullptr;
    bool failed = false, succeeded = false;
    for (const FileResult& r : results_) {
        if (!r.error) succeeded = true;
        else if (*r.error != file_transcribe::CANCELED) failed = true;
    }
    if (cancelled) toast("Canceled. Showing what finished.", theme::WARN);
    else if (failed && !succeeded) toast("Could not transcribe the selected file(s).", theme::DANGER);
    else toast("Done.", theme::OK);

    if (results_.empty()) {
        auto* none = hint_label(nullptr, "Nothing was transcribed.", theme::TEXT_MUTED);
        none->setObjectName("nothing_hint");
        add_row(none, 8, 12, 8, 12);
    }
    for (const FileResult& r : results_) add_result_card(r);

    auto* again = accent_button(nullptr, "New batch", [this] {
        files_.clear();
        show_input_page();
    });
    add_layout_row(button_row({sized(again, "new_batch_button", 140)}), 8, 2, 8, 10);
}

void FileTranscriberView::add_result_card(const FileResult& result) {
    const QString source = q(result.path);
    auto* card = new Card(nullptr, q(base_name(result.path)));
    card->setObjectName("result_card");
    add_row(card, 4, 0, 4, 12);
    const bool canceled = result.error && *result.error == file_transcribe::CANCELED;
    if (result.error && !canceled && result.segments.empty()) {
        auto* failed = hint_label(card, "Failed: " + q(*result.error), theme::DANGER, 780);
        failed->setObjectName("result_failed");
        add_to_card(card, 1, failed, 18, 0, 18, 14);
        return;
    }
    const std::string body = file_transcribe::format_segments(result.segments, batch_format_.toStdString());
    const std::string stripped = util::strip(body);
    if (stripped.empty() || (batch_format_ == "vtt" && stripped == "WEBVTT")) {
        auto* silent = hint_label(card, "No speech detected in this file.", theme::TEXT_MUTED, 780);
        silent->setObjectName("result_no_speech");
        add_to_card(card, 1, silent, 18, 0, 18, 14);
        return;
    }
    int row = 1;
    if (canceled) {
        auto* partial = hint_label(card, "Partial (canceled before finishing).", theme::WARN, 780);
        partial->setObjectName("result_partial");
        add_to_card(card, row++, partial, 18, 0, 18, 4);
    }
    const QString text = q(body);
    auto* box = new QPlainTextEdit(text, card);
    box->setObjectName("result_body");
    box->setProperty("kind", "textbox");
    box->setReadOnly(true);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setFont(theme::font("mono"));
    box->setFixedHeight(160);
    add_to_card(card, row++, box, 18, 4, 18, 8);

    auto* buttons = button_row(
        {sized(secondary_button(card, "Save file", [this, source, text] { save_result(source, text); }), "save_button", 120),
         sized(ghost_button(card, "Copy", [this, text] { copy_result(text); }), "copy_button", 90)});
    buttons->setContentsMargins(18, 0, 18, 14);
    card->grid()->addLayout(buttons, row, 0);
}

void FileTranscriberView::save_result(const QString& source, const QString& body) {
    const QString ext = q(file_transcribe::extension_for(batch_format_.toStdString()));
    const QFileInfo info(source);
    // The name without its last extension, as parlino-transcribe names its outputs (".notes" stays ".notes").
    const QString stem = QString::fromStdString(std::filesystem::path(source.toStdString()).stem().string());
    const QString initial = info.dir().filePath(stem + "_transcript" + ext);
    QString target;
    try {
        target = dialogs_->save_file(this, "Save transcript", initial, ext, {{"Transcript", "*" + ext}, {"All files", "*.*"}});
    } catch (...) {
        return;
    }
    if (target.isEmpty()) return;
    // Written to a temporary file and renamed over the target, so a failed
    // write never leaves a half-written transcript in place of an old file.
    QSaveFile file(target);
    const QByteArray bytes = native_line_breaks(body).toUtf8();
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
        toast("Saved: " + QFileInfo(target).fileName(), theme::OK);
    } else {
        toast("Could not write file: " + file.errorString(), theme::DANGER);
    }
}

void FileTranscriberView::copy_result(const QString& body) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard) clipboard->setText(body);
    if (clipboard && clipboard->text() == body) toast("Copied to clipboard.", theme::OK);
    else toast("Could not copy to clipboard.", theme::WARN);
}

// --- leaving -------------------------------------------------------------------

void FileTranscriberView::go_back() {
    if (busy_) {
        cancel_->store(true);  // the worker ends after the current segment and re-arms dictation itself
    } else if (auto eng = controller_.engine(); eng && controller_.model_loaded() && controller_.armed()) {
        try {
            eng->resume();
        } catch (...) {
        }
    }
    if (show_dashboard_) show_dashboard_();
}

}  // namespace loquanta::ui
