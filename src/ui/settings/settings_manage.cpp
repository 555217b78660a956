// The settings cards that manage installed things: the model manager, the
// system card (GPU runtime, data folders), updates, help and about.
#include "ui/settings/settings_view.hpp"

#include "core/constants.hpp"
#include "models/catalog.hpp"
#include "models/hub_cache.hpp"
#include "ui/icon/brand_icon.hpp"
#include "ui/settings/dialogs/bug_report_dialog.hpp"
#include "ui/settings/dialogs/confirm_dialog.hpp"
#include "ui/settings/dialogs/install_dialog.hpp"
#include "ui/settings/platform_texts.hpp"
#include "ui/settings/settings_services.hpp"
#include "ui/notify/notices.hpp"
#include "ui/onboarding/onboarding_text.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/card.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/microphone_picker.hpp"
#include "ui/widgets/stat_row.hpp"
#include "ui/widgets/toggle_switch.hpp"
#include "ui/window/task_runner.hpp"
#include "util/pyformat.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace loquanta::ui {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString version() { return q(std::string(core::APP_VERSION)); }

// The range of 0 to 1000 gives steps of a tenth of a percent: progress handlers multiply a
// fraction by 1000 and round, so 0.4567 becomes 457. The bar starts hidden and is shown when a
// transfer begins.
QProgressBar* thin_bar(QWidget* parent, const QString& name) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    bar->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                               "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                           .arg(theme::SURFACE_3, theme::ACCENT));
    bar->hide();
    return bar;
}

// A model row: a rounded surface with a 2 px border, painted rather than styled
// so that the theme's button styles inside it stay untouched.
class RowFrame : public QFrame {
public:
    RowFrame(QWidget* parent, const char* border) : QFrame(parent), border_(border) {}
    QString border() const { return border_.name(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(border_, 2));
        p.setBrush(QColor(theme::SURFACE_2));
        // A 2 px pen is centred on the outline, so the rectangle is pulled in by 1 px on each
        // side; otherwise half of the stroke would fall outside the widget and be clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), theme::RADIUS_SM, theme::RADIUS_SM);
    }

private:
    QColor border_;
};

// Returns the text before the first full stop, without the stop; notes that have none come back
// whole. "Fast. Less accurate." gives "Fast".
std::string first_sentence(const std::string& notes) {
    const auto dot = notes.find('.');
    return dot == std::string::npos ? notes : notes.substr(0, dot);
}

// Zero or a negative number means the size is unknown. From 1024 MB up the text changes to GB with
// one decimal: 1536 gives "1.5 GB", while 1023 stays "1023 MB".
std::string size_text(int disk_mb) {
    if (disk_mb <= 0) return "?";
    if (disk_mb >= 1024) return util::pyformat("%.1f GB", disk_mb / 1024.0);
    return util::pyformat("%s MB", disk_mb);
}

}  // namespace

// ---- Models ----

void SettingsView::build_microphone_card() {
    QGridLayout* g;
    add_card("Microphone", &g);
    g->addWidget(hint_label(this,
                            "The microphone Loquanta listens to. If it is unplugged, Loquanta uses the system's "
                            "default microphone and tells you.",
                            theme::TEXT_MUTED),
                 0, 0);
    g->addWidget(new MicrophonePicker(this, cfg_, tasks_), 1, 0);
}

void SettingsView::build_models_card() {
    QGridLayout* g;
    add_card("Models", &g);
    g->addWidget(hint_label(this,
                            "Download more models, switch the active one, or free up disk space. The active model "
                            "loads when you start dictation.",
                            theme::TEXT_MUTED, 620),
                 0, 0);
    // A model already on disk needs no network at all.
    auto* folder = secondary_button(this, QString::fromUtf8("Use a model folder\u2026"), [this] { use_model_folder(); });
    folder->setObjectName("use_model_folder_button");
    g->addWidget(folder, 0, 1, Qt::AlignRight | Qt::AlignTop);
    // refresh_models() empties and refills only this holder, so the hint and the folder button
    // outside it survive a rebuild. The layout must be in place before the first refresh, which
    // casts it to QVBoxLayout without testing it.
    models_holder_ = new QWidget(this);
    models_holder_->setObjectName("models_holder");
    auto* col = new QVBoxLayout(models_holder_);
    col->setContentsMargins(0, 8, 0, 0);
    col->setSpacing(8);
    g->addWidget(models_holder_, 1, 0, 1, 2);
    refresh_models();
}

// Rebuilds the whole list from the catalog, the configuration and the state on disk. That is how a
// finished download, switch or deletion becomes visible, and also how buttons disabled during a
// download come back: their row is replaced.
void SettingsView::refresh_models() {
    auto* col = static_cast<QVBoxLayout*>(models_holder_->layout());
    while (QLayoutItem* item = col->takeAt(0)) {
        // A refresh can run inside the click handler of a button in one of these rows, as
        // delete_model() does. Deleting the row at once would destroy the sender while its signal
        // is still being delivered, so the widget goes later; the layout item, which takeAt()
        // handed over, can go now.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // The entries point into the rows just discarded, so they must go before model_row() registers
    // the new ones.
    model_rows_.clear();
    for (const models::ModelInfo& m : models::MODEL_CATALOG()) col->addWidget(model_row(m.id));
    // A model configured by its folder is listed too, as the active one.
    const std::string configured = cfg_->get_string("model");
    if (models::is_model_folder_path(configured)) col->addWidget(folder_row(configured));
}

// Built only for the configured model, so the row is drawn as active without comparing ids and
// offers neither download nor delete. It is not entered in model_rows_, because download() works
// on catalog rows.
QWidget* SettingsView::folder_row(const std::string& path) {
    auto* frame = new RowFrame(models_holder_, theme::ACCENT);
    frame->setObjectName("model_row_folder");
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(14, 10, 12, 10);
    grid->setColumnStretch(0, 1);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* label = new QLabel(model_folder_label(path), frame);
    label->setObjectName("folder_model_label");
    label->setFont(theme::font("body_bold"));
    label->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    head->addWidget(label);
    auto* badge = new Badge(frame, "Active", theme::ACCENT, theme::ON_ACCENT);
    head->addWidget(badge);
    head->addStretch(1);
    grid->addLayout(head, 0, 0);
    auto* details = hint_label(frame, q(path), theme::TEXT_MUTED);
    details->setObjectName("details_folder");
    grid->addWidget(details, 1, 0);
    auto* in_use = new QLabel("In use", frame);
    in_use->setFont(theme::font("small"));
    in_use->setStyleSheet(QString("color: %1;").arg(theme::TEXT_FAINT));
    grid->addWidget(in_use, 0, 1, 2, 1, Qt::AlignVCenter | Qt::AlignRight);
    return frame;
}

// Runs in three steps: pick a folder, check it in a background task, then pass it to
// adopt_model_folder(). busy_ is held from the start of the check until its answer is back on the
// UI thread, which keeps other model operations from starting meanwhile.
void SettingsView::use_model_folder() {
    if (busy_) {
        toast("Please wait for the current operation to finish.", theme::WARN);
        return;
    }
    QPointer<SettingsView> self(this);
    const auto folder = folder_hooks_.pick ? folder_hooks_.pick(this) : std::nullopt;
    // While the picker is open the view may be destroyed or another operation may begin, so both
    // are tested again. `self` has to come first, since busy_ is a member and must not be read
    // once the view is gone. An unset pick hook counts as a cancelled choice.
    if (!self || !folder || busy_) return;
    busy_ = true;
    toast(QString::fromUtf8("Checking the model folder\u2026"), theme::ACCENT);
    auto target = PostTarget::create(this);
    tasks_.start("model-folder-check", [this, target, folder = *folder] {
        const std::string error = check_model_folder(folder);
        target->post([this, folder, error] {
            // Released before the folder is adopted, because adopt_model_folder() returns without
            // doing anything while busy_ is set.
            busy_ = false;
            if (!error.empty()) {
                toast(q(util::pyformat("That folder is not a usable Whisper model: %s", error)), theme::DANGER);
                return;
            }
            adopt_model_folder(folder);
        });
    });
}

void SettingsView::adopt_model_folder(const std::filesystem::path& folder) {
    QPointer<SettingsView> self(this);
    // Without a hook the folder is used where it is; an empty answer from an existing hook means
    // the user backed out, and nothing changes.
    const auto use = folder_hooks_.choose_use ? folder_hooks_.choose_use(this, folder) : std::optional(FolderUse::InPlace);
    if (!self || !use || busy_) return;
    if (*use == FolderUse::InPlace) {
        start_switch(folder.string(), model_folder_label(folder));
        return;
    }
    busy_ = true;
    toast(QString::fromUtf8("Copying the model folder\u2026"), theme::ACCENT);
    auto target = PostTarget::create(this);
    // The task gets its own copy of download_root_, so it does not read the member from another
    // thread.
    tasks_.start("model-folder-copy", [this, target, folder, root = download_root_] {
        // The capture initialiser runs try_copy_model_folder() while the closure is being built,
        // so the copying happens here in the task. Only the finished result travels to the UI
        // thread; moving the call into the closure's body would block the window for the length of
        // the copy.
        target->post([this, result = try_copy_model_folder(folder, root)] {
            // On success start_switch() sets busy_ again within this same callback, so no click is
            // handled between the copy and the switch.
            busy_ = false;
            if (!result.error.empty()) {
                toast(q(result.error), theme::DANGER);
                return;
            }
            start_switch(result.copy.string(), model_folder_label(result.copy));
        });
    });
}

// Two independent facts shape the row: whether the id is the configured one, and whether the files
// are on disk. The badge asks for "active" first, the buttons ask for "installed" first. A
// configured model whose files are missing therefore shows the "Active" badge next to a Download
// button, while an installed one that is not configured shows "Installed" with Use and Delete.
QWidget* SettingsView::model_row(const std::string& model_id) {
    // The id must be in the catalog, because the pointer is used below without a null test.
    // refresh_models() passes only ids it has just read from there.
    const models::ModelInfo* m = models::get_model(model_id);
    const bool active = model_id == cfg_->get_string("model");
    bool installed = false;
    std::optional<double> on_disk;
    // A failed lookup must not stop the list from being built. If is_downloaded() throws, the row
    // counts as not installed; if only the size lookup throws, `installed` keeps its value and
    // just the size text is left out.
    try {
        installed = services_->is_downloaded(model_id, download_root_);
        on_disk = services_->model_disk_size_mb(model_id, download_root_);
    } catch (...) {
    }
    const QString name = q("model_row_" + model_id);
    auto* frame = new RowFrame(models_holder_, active ? theme::ACCENT : theme::BORDER);
    frame->setObjectName(name);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(14, 10, 12, 10);
    grid->setColumnStretch(0, 1);
    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    auto* label = new QLabel(q(m->label), frame);
    label->setFont(theme::font("body_bold"));
    label->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    head->addWidget(label);
    if (active) {
        auto* b = new Badge(frame, "Active", theme::ACCENT, theme::ON_ACCENT);
        b->setObjectName(q("badge_" + model_id));
        head->addWidget(b);
    } else if (installed) {
        auto* b = new Badge(frame, "Installed", theme::OK, theme::ON_OK);
        b->setObjectName(q("badge_" + model_id));
        head->addWidget(b);
    }
    head->addStretch(1);
    grid->addLayout(head, 0, 0);
    std::string disk;
    // Stays empty when the size is unknown or zero, so the last placeholder of the details line
    // then adds nothing. A size of 1480.25 would add a separator and "1480.2 MB on disk".
    if (on_disk && *on_disk > 0) disk = util::pyformat(" \u00b7 %.1f MB on disk", *on_disk);
    auto* details = hint_label(frame,
                               q(util::pyformat("%s  \u00b7  %s  \u00b7  ~%s download%s", first_sentence(m->notes),
                                                m->languages == "en" ? "English" : "Multilingual",
                                                size_text(m->disk_mb), disk)),
                               theme::TEXT_MUTED, 560);
    details->setObjectName(q("details_" + model_id));
    details->setContentsMargins(0, 2, 0, 0);
    grid->addWidget(details, 1, 0);

    auto* actions = new QWidget(frame);
    auto* al = new QHBoxLayout(actions);
    al->setContentsMargins(0, 0, 0, 0);
    al->setSpacing(8);
    // A model that is not on disk offers its download, the active one too
    // (its files were deleted or never fetched): "In use" would promise a
    // model that cannot load.
    if (!installed) {
        auto* b = secondary_button(actions, "Download", [this, model_id] { download(model_id); });
        b->setObjectName(q("download_" + model_id));
        b->setFixedWidth(110);
        al->addWidget(b);
    } else if (!active) {
        auto* use = accent_button(actions, "Use", [this, model_id] { use_model(model_id); });
        use->setObjectName(q("use_" + model_id));
        use->setFixedWidth(80);
        auto* del = danger_button(actions, "Delete", [this, model_id] { delete_model(model_id); });
        del->setObjectName(q("delete_" + model_id));
        del->setFixedWidth(90);
        al->addWidget(use);
        al->addWidget(del);
    } else {
        auto* in_use = new QLabel("In use", actions);
        in_use->setObjectName(q("in_use_" + model_id));
        in_use->setFont(theme::font("small"));
        in_use->setStyleSheet(QString("color: %1;").arg(theme::TEXT_FAINT));
        al->addWidget(in_use);
    }
    // Spans the heading and details rows, which centres the buttons beside both. The progress bar
    // has row 2 to itself across both columns.
    grid->addWidget(actions, 0, 1, 2, 1, Qt::AlignVCenter | Qt::AlignRight);
    auto* bar = thin_bar(frame, q("progress_" + model_id));
    grid->addWidget(bar, 2, 0, 1, 2);
    // download() finds the buttons and the bar through this entry. The final 0.0 is the furthest
    // progress shown so far.
    model_rows_[model_id] = ModelRow{frame, actions, bar, 0.0};
    return frame;
}

// Fetches a model in a background task while its row shows the progress. busy_ is set here and
// released in the closure posted at the end, which is reached after success, failure and
// cancelling alike because the task turns exceptions into an error text. Rows are rebuilt there as
// well, so the row needs no cleaning up by hand.
void SettingsView::download(const std::string& model_id) {
    if (busy_) {
        toast("Please wait for the current operation to finish.", theme::WARN);
        return;
    }
    auto it = model_rows_.find(model_id);
    if (it == model_rows_.end()) return;
    busy_ = true;
    it->second.shown = 0.0;
    it->second.bar->setValue(0);
    it->second.bar->show();
    // Must happen before the Cancel button is added to the same container, or this loop would
    // disable that one too.
    for (QPushButton* b : it->second.actions->findChildren<QPushButton*>()) b->setEnabled(false);
    toast(q(util::pyformat("Downloading %s\u2026", model_id)), theme::ACCENT);
    // The click sets the flag on the UI thread and the download polls it from the task, hence the
    // atomic. Shared ownership keeps it valid for the task even after the button or the view is
    // gone.
    auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
    cancel_download_ = cancel_flag;
    auto* cancel = secondary_button(it->second.actions, "Cancel", nullptr);
    cancel->setObjectName(q("cancel_" + model_id));
    cancel->setFixedWidth(90);
    // Setting the flag only asks the download to stop; the row changes when the task has ended.
    // The button is disabled at once so that the click is seen to have worked.
    connect(cancel, &QPushButton::clicked, cancel, [cancel, cancel_flag] {
        *cancel_flag = true;
        cancel->setEnabled(false);
    });
    it->second.actions->layout()->addWidget(cancel);

    auto target = PostTarget::create(this);
    const fs::path root = download_root_;
    auto services = services_;
    auto meter = std::make_shared<onboarding::DownloadMeter>();  // UI thread only
    // The task works on captured copies of the services, the root and the id. `this` is merely
    // passed on to the closures that `target` posts, so the view's members are used on the UI
    // thread only.
    tasks_.start("model-download", [this, target, services, model_id, root, cancel_flag, meter] {
        std::string error;
        bool cancelled = false;
        try {
            services->download_model(
                model_id, root,
                [this, target, model_id, meter](double fraction, std::uint64_t done, std::uint64_t total,
                                                const std::string& description) {
                    // Taken when the progress is reported, not when the UI thread gets round to
                    // the closure, so a busy window does not shift the times the meter is given.
                    const auto at = onboarding::DownloadMeter::Clock::now();
                    target->post([this, model_id, fraction, done, total, description, meter, at] {
                        // Looked up again for each report rather than kept as an iterator, because
                        // a refresh may have replaced the rows in between.
                        auto row = model_rows_.find(model_id);
                        if (row == model_rows_.end()) return;
                        // The row already names the model: only other descriptions are worth showing.
                        const auto shown =
                            meter->update(fraction, done, total, description == model_id ? "" : description, at);
                        // A retry starts counting again from zero: the row stays at the
                        // furthest point until the new attempt passes it.
                        const double f = shown.fraction;
                        // If the row has reached 0.60 and a retry reports 0.05, neither the bar
                        // nor the message changes, though the meter has already been updated. An
                        // equal fraction passes, so the details can still change while the bar
                        // stands still.
                        if (f < row->second.shown) return;
                        row->second.shown = f;
                        row->second.bar->setValue(static_cast<int>(std::lround(f * 1000)));
                        // Without a known total only the bar moves; the message with a percentage
                        // is left out.
                        if (total > 0 && shown.detail)
                            toast(q(util::pyformat("Downloading %s\u2026 %d%%  \u00b7  %s", model_id, shown.percent,
                                                   *shown.detail)),
                                  theme::ACCENT);
                    });
                },
                [cancel_flag] { return cancel_flag->load(); });
        } catch (const models::DownloadStopped& e) {
            // The exception can carry other reasons than the user's own cancel; those keep
            // `cancelled` false and go on to the failure message and notice.
            cancelled = e.reason() == models::DownloadStopped::Reason::Cancelled;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
            // The closure below reads an empty error as success, so a failure without a message
            // needs a text of its own.
            if (error.empty()) error = "unknown error";
        } catch (...) {
            error = "unknown error";
        }
        target->post([this, model_id, error, cancelled] {
            busy_ = false;
            cancel_download_.reset();
            if (cancelled) toast(q(util::pyformat("Download of %s cancelled.", model_id)), theme::WARN);
            else if (error.empty()) toast(q(util::pyformat("%s downloaded.", model_id)), theme::OK);
            else toast(q(util::pyformat("Download failed: %s", error)), theme::DANGER);
            // A cancel is the user's own action and gets no notice beyond the toast. An exception
            // from the hook is swallowed so that the rows are still refreshed afterwards.
            if (!cancelled && actions_.notify) {
                try {
                    actions_.notify(error.empty() ? notices::download_finished(model_id)
                                                  : notices::download_failed(model_id, error));
                } catch (...) {
                }
            }
            try {
                // Resolved before the rows are rebuilt, because model_row() looks for the files
                // under this root. If that throws, the previous root stays in use.
                download_root_ = core::resolve_download_root(*cfg_);
            } catch (...) {
            }
            refresh_models();
        });
    });
}

void SettingsView::use_model(const std::string& model_id) {
    if (busy_) return;
    QPointer<SettingsView> self(this);
    const bool ok = ConfirmDialog::ask(
        this, "Switch active model?",
        q(util::pyformat("Loquanta will switch to '%s' and reload the engine. Dictation pauses for a moment while the "
                         "model loads.",
                         model_id)));
    // The question may have been open for a while: the view can be gone or another operation can
    // have started since the first busy_ test, and start_switch() does not test busy_ itself.
    if (!self || !ok || busy_) return;
    start_switch(model_id, q(model_id));
}

// The common last step for catalog models and for folders, used in place or copied. For a folder
// `model_id` holds its path and `shown_name` the readable label. The caller makes sure that busy_
// is clear. The "model" setting changes only after a successful load, so a failed one leaves the
// previous choice configured.
void SettingsView::start_switch(const std::string& model_id, const QString& shown_name) {
    busy_ = true;
    toast(QString::fromUtf8("Switching to %1 and reloading\u2026").arg(shown_name), theme::ACCENT);
    auto target = PostTarget::create(this);
    // Can be called from whichever thread reports the outcome: it works out the device name from
    // its arguments and leaves busy_, the configuration and the widgets to the posted closure.
    auto finish = [this, target, model_id, shown_name](bool success, const engine::ModelInfo& info,
                                                       const std::string& error) {
        // A missing device and an empty one both read as "cpu". The dereference is reached only
        // when a non-empty value is present.
        const std::string device = info.device.value_or("").empty() ? std::string("cpu") : *info.device;
        target->post([this, model_id, shown_name, success, device, error] {
            busy_ = false;
            if (success) {
                cfg_->set("model", model_id);
                toast(QString("Now using %1 (%2).").arg(shown_name, q(device)), theme::OK);
            } else {
                toast(QString("Could not load %1: %2").arg(shown_name, q(error)), theme::DANGER);
            }
            refresh_models();
        });
    };
    try {
        // A standard exception from the call itself takes the same path as a reported failure, so
        // busy_ is released and the user sees the reason.
        actions_.switch_active_model(model_id, finish);
    } catch (const std::exception& e) {
        finish(false, {}, e.what());
    }
}

void SettingsView::delete_model(const std::string& model_id) {
    if (busy_) return;
    // The active model's row has no Delete button, but the configuration may have changed since
    // the row was built, so the rule is tested again here.
    if (model_id == cfg_->get_string("model")) {
        toast("Can't delete the active model. Switch first.", theme::WARN);
        return;
    }
    QPointer<SettingsView> self(this);
    const bool ok = ConfirmDialog::ask_destructive(
        this, "Delete model?", q(util::pyformat("Delete '%s' from disk? You can re-download it later.", model_id)));
    if (!self || !ok || busy_) return;
    try {
        // Deletes directly in this call rather than in a task, which is why busy_ is not set
        // around it.
        services_->delete_model(model_id, download_root_);
        toast(q(util::pyformat("%s deleted.", model_id)), theme::OK);
    } catch (const std::exception& e) {
        toast(q(util::pyformat("Delete failed: %s", e.what())), theme::DANGER);
    }
    // Also done after a failure, so the list shows what is on disk now rather than what was there
    // before the attempt.
    refresh_models();
}

// ---- System ----

void SettingsView::build_system_card() {
    QGridLayout* g;
    add_card("System", &g);
    // Only a placeholder: building the card does not start a check, and the muted text stays until
    // gpu_status_ is given a value. The empty holder below it takes further GPU content.
    gpu_status_ = new StatRow(this, "GPU runtime", QString::fromUtf8("Checking\u2026"), theme::TEXT_MUTED);
    gpu_status_->setObjectName("gpu_status");
    g->addWidget(gpu_status_, 0, 0);
    gpu_holder_ = new QWidget(this);
    gpu_holder_->setObjectName("gpu_holder");
    auto* hl = new QVBoxLayout(gpu_holder_);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(0);
    g->addWidget(gpu_holder_, 1, 0, 1, 2);
    auto* buttons = new QWidget(this);
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 12, 0, 0);
    const struct {
        const char* text;
        const char* name;
        int width;
        int which;
    } entries[] = {{"Open data folder", "open_data", 160, 0}, {"Open log folder", "open_log", 150, 1},
                   {"Open recordings", "open_recordings", 160, 2}};
    for (const auto& e : entries) {
        // Copied by value into the handler. A reference to `e` would dangle by the time of a
        // click, since `entries` ends with this function.
        const int which = e.which;
        auto* b = secondary_button(buttons, e.text, [this, which] {
            // The path is asked for on each click, and open_path() copes with it being a file or
            // not existing yet.
            open_path(which == 0 ? core::DATA_DIR() : which == 1 ? core::LOG_PATH() : core::RECORDINGS_DIR());
        });
        b->setObjectName(e.name);
        b->setFixedSize(e.width, 34);
        bl->addWidget(b);
    }
    bl->addStretch(1);
    g->addWidget(buttons, 2, 0, 1, 2);
}

void SettingsView::open_path(const std::filesystem::path& path) {
    std::error_code ec;
    // The data folder is the fallback. A directory is opened itself, a file opens the folder that
    // holds it, and a path that does not exist leaves the fallback in place. The error_code
    // overloads make a failed lookup count as "no" instead of throwing.
    fs::path dir = core::DATA_DIR();
    if (fs::is_directory(path, ec)) dir = path;
    else if (fs::exists(path, ec)) dir = path.parent_path();
    std::string error;
    try {
        // Failure can come back as a text or as an exception; both end in `error` and so in the
        // same toast.
        error = services_->open_folder(dir);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) toast(q(util::pyformat("Could not open folder: %s", error)), theme::DANGER);
}

void SettingsView::enable_gpu() {
    // The install has its own running state, separate from busy_, so a model download does not
    // block it and the install does not mark the view as busy.
    if (InstallDialog::gpu_install_running()) {
        toast("The GPU runtime install is still running. Please wait for it to finish.", theme::WARN);
        return;
    }
    QPointer<SettingsView> self(this);
    auto services = services_;
    InstallDialog::run_gpu_install(
        this, [services](const std::function<void(const std::string&)>& progress) {
            return services->install_gpu_runtime(progress);
        },
        tasks_);
    // The view may not have outlived the install dialog, so its hooks are read only after this
    // test.
    if (self) {
        try {
            if (actions_.show_settings) actions_.show_settings();
        } catch (...) {
        }
    }
}

// ---- Updates ----

void SettingsView::build_updates_card() {
    QGridLayout* g;
    add_card("Updates", &g);
    auto* name = new QLabel(QString("Loquanta %1").arg(version()), this);
    name->setFont(theme::font("body_bold"));
    name->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    g->addWidget(name, 0, 0);
    auto* hint = hint_label(this, texts::updates_hint(), theme::TEXT_MUTED, 560);
    hint->setObjectName("updates_hint");
    g->addWidget(hint, 1, 0);
    auto* sw = new ToggleSwitch(this, QString(), cfg_->get_bool("auto_update_check"));
    sw->setObjectName("switch_auto_update_check");
    // Connected after the switch was built with the stored value, so creating the card does not
    // itself trigger a save and a "Saved." message.
    connect(sw, &QAbstractButton::toggled, this, [this](bool v) {
        cfg_->set("auto_update_check", v);
        save_key("auto_update_check");
        toast("Saved.", theme::OK);
    });
    g->addWidget(sw, 0, 1, 2, 1, Qt::AlignVCenter);
    check_button_ = secondary_button(this, "Check now", [this] { check_updates(); });
    check_button_->setObjectName("check_updates");
    check_button_->setFixedWidth(140);
    auto* box = new QWidget(this);
    auto* bl = new QHBoxLayout(box);
    bl->setContentsMargins(0, 12, 0, 0);
    bl->addWidget(check_button_);
    bl->addStretch(1);
    g->addWidget(box, 2, 0);
    update_bar_ = thin_bar(this, "update_progress");
    g->addWidget(update_bar_, 3, 0, 1, 2);
}

// Claims busy_ and disables the button until there is an outcome. An error and "latest version"
// release both in the callback; a found update keeps them held and leaves the release to
// update_found().
void SettingsView::check_updates() {
    if (busy_) {
        toast("Please wait for the current operation to finish.", theme::WARN);
        return;
    }
    busy_ = true;
    check_button_->setEnabled(false);
    toast(QString::fromUtf8("Checking for updates\u2026"), theme::ACCENT);
    tasks_.run_async<support::CheckResult>(
        this, "update-check",
        [services = services_, cfg = cfg_]() -> support::CheckResult {
            try {
                // Runs in the task. An exception is turned into a result with the status "error",
                // so the callback has a single failure path to handle.
                return services->check_for_updates(*cfg);
            } catch (const std::exception& e) {
                support::CheckResult r;
                r.status = "error";
                r.error = e.what();
                return r;
            }
        },
        [this](support::CheckResult result) {
            if (result.status == "error") {
                busy_ = false;
                check_button_->setEnabled(true);
                toast(q(util::pyformat("Update check failed: %s", result.error.value_or("unknown error"))),
                      theme::DANGER);
            } else if (result.available() && result.info) {
                update_found(result.version, result.info->url, result.info->sha256);
            } else {
                busy_ = false;
                check_button_->setEnabled(true);
                toast(q(util::pyformat("You're on the latest version (%s).", std::string(core::APP_VERSION))),
                      theme::OK);
            }
        });
}

void SettingsView::update_found(const std::string& new_version, const std::string& url, const std::string& sha256) {
    // Entered with busy_ set and the check button disabled by check_updates(), so both routes from
    // here must release them: this one at once, the download one when its task has finished.
    if (!services_->installer_handoff_supported()) {
        // No installer to hand over to on this system: the release page has the new version.
        busy_ = false;
        check_button_->setEnabled(true);
        // When the page cannot be opened, the message includes its address so that the user can go
        // there by hand.
        if (services_->open_url(support::RELEASE_PAGE_URL))
            toast(q(util::pyformat("Version %s is available \u2014 opened the release page.", new_version)), theme::OK);
        else
            toast(q(util::pyformat("Version %s is available. Get it from %s", new_version, support::RELEASE_PAGE_URL)),
                  theme::OK);
        return;
    }
    toast(q(util::pyformat("Version %s available \u2014 downloading\u2026", new_version)), theme::ACCENT);
    update_bar_->setValue(0);
    update_bar_->show();
    auto target = PostTarget::create(this);
    tasks_.start("update-download", [this, target, services = services_, url, sha256] {
        std::optional<fs::path> path;
        try {
            path = services->download_installer(url, sha256, [this, target](double fraction, std::uint64_t, std::uint64_t) {
                target->post([this, fraction] {
                    // A fraction of 1.02 is clamped to 1.0 and fills the bar at 1000; QProgressBar
                    // ignores a value outside its range, so without the clamp the bar would stay
                    // where it was.
                    update_bar_->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
                });
            });
        } catch (...) {
            // An empty path is how the closure below recognises a failure, so any exception from
            // the download ends up as one and no installer is started.
            path.reset();
        }
        target->post([this, path] {
            busy_ = false;
            check_button_->setEnabled(true);
            if (!path) {
                toast("Update download failed or did not verify.", theme::DANGER);
                return;
            }
            toast(QString::fromUtf8("Starting the installer\u2026 Loquanta will restart."), theme::OK);
            bool started = false;
            try {
                // `started` stays false when the launch throws as well as when it reports failure.
                // The file has been downloaded by then, so the message names its path for the user
                // to run.
                started = services_->launch_installer_and_exit(*path);
            } catch (...) {
            }
            if (!started)
                toast(q(util::pyformat("Could not start the installer. You can run it yourself: %s", path->string())),
                      theme::DANGER);
        });
    });
}

// ---- Help and about ----

void SettingsView::build_help_card() {
    QGridLayout* g;
    add_card("Help & feedback", &g);
    g->addWidget(hint_label(this,
                            QString::fromUtf8("Something not working? Send us a bug report \u2014 it helps us fix "
                                              "Loquanta faster. You can include diagnostics (no audio or text)."),
                            theme::TEXT_MUTED, 560),
                 0, 0);
    auto* box = new QWidget(this);
    auto* bl = new QHBoxLayout(box);
    bl->setContentsMargins(0, 12, 0, 0);
    auto* report = secondary_button(box, "Report a bug", [this] { report_bug(); });
    report->setObjectName("report_bug");
    report->setFixedSize(160, 36);
    bl->addWidget(report);
    bl->addStretch(1);
    g->addWidget(box, 1, 0);
}

void SettingsView::report_bug() {
    QPointer<SettingsView> self(this);
    const auto result = BugReportDialog::ask(this, cfg_, services_, tasks_);
    // An empty result means there is nothing to report, so no message is shown. The view is tested
    // first because toast() belongs to it.
    if (!self || !result) return;
    // "sent" and "mailto" are the two good outcomes; any other value falls through to the failure
    // message.
    if (*result == "sent") toast(QString::fromUtf8("Thanks \u2014 your report was sent."), theme::OK);
    else if (*result == "mailto") toast(QString::fromUtf8("Opened your email app \u2014 just hit send."), theme::OK);
    else {
        std::string to = cfg_->get_string("bug_report_email");
        // With no address configured the sentence reads "please email the developer" instead of
        // ending in a gap.
        if (to.empty()) to = "the developer";
        toast(q(util::pyformat("Couldn't send; please email %s.", to)), theme::DANGER);
    }
}

void SettingsView::build_about_card() {
    QGridLayout* g;
    add_card("About", &g);
    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(make_icon_image(48)));
    icon->setFixedSize(48, 48);
    icon->setContentsMargins(0, 0, 0, 0);
    icon->setContentsMargins(0, 0, 14, 0);
    // The 48 px icon plus the 14 px right margin make 62, so the margin does not cut into the
    // picture.
    icon->setFixedSize(62, 48);
    g->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    g->setColumnStretch(0, 0);
    auto* name = new QLabel(QString("Loquanta %1").arg(version()), this);
    name->setFont(theme::font("h3"));
    name->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    g->addWidget(name, 0, 1);
    auto* about = hint_label(this, texts::about_text(), theme::TEXT_MUTED, 560);
    about->setObjectName("about_text");
    about->setContentsMargins(0, 2, 0, 0);
    g->addWidget(about, 1, 1);
    // The text column takes the spare width, while the icon column with stretch 0 keeps its own
    // size.
    g->setColumnStretch(1, 1);
}

}  // namespace loquanta::ui
