/*
 * Lists the per-application modes from a file and lets the user add, edit and delete them. modes_
 * is the working copy: each operation changes it through a sub-dialog and then calls save(), which
 * writes the whole list and has rebuild() recreate the rows. Changes are thus stored at once, and
 * "Done" merely closes the dialog. The rows refer to modes by index, so the list must be rebuilt
 * after every change to modes_.
 */
#include "ui/settings/dialogs/modes_dialog.hpp"

#include "personal/modes.hpp"
#include "ui/settings/dialogs/confirm_dialog.hpp"
#include "ui/settings/dialogs/mode_edit_dialog.hpp"
#include "ui/settings/platform_texts.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

namespace loquanta::ui {

namespace {

// "?" stands in for a missing or unusable name, so a damaged entry still gets a row that can be
// edited or deleted.
QString mode_name(const util::Json& mode) {
    auto it = mode.is_object() ? mode.find("name") : mode.end();
    return mode.is_object() && it != mode.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                    : QString("?");
}

// Anything but a boolean false counts as enabled, including a missing key.
bool mode_enabled(const util::Json& mode) {
    if (!mode.is_object()) return true;
    auto it = mode.find("enabled");
    return it == mode.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

ModesDialog::ModesDialog(QWidget* parent, std::filesystem::path path)
    : SettingsDialog(parent, "modes_dialog", "Manage modes", 680, 520, Resize::Free), path_(std::move(path)) {
    setMinimumSize(560, 420);
    // When loading throws or yields something other than an array, modes_ keeps its initial value
    // and the dialog still opens.
    try {
        util::Json loaded = personal::load_modes(path_);
        if (loaded.is_array()) modes_ = std::move(loaded);
    } catch (...) {
    }
    auto* col = column();
    col->setContentsMargins(0, 20, 0, 16);
    auto* title = heading("Per-app modes");
    title->setContentsMargins(22, 0, 22, 0);
    col->addWidget(title);
    col->addSpacing(2);
    auto* hint = hint_label(this, texts::modes_dialog_hint(), theme::TEXT_MUTED, 600);
    hint->setContentsMargins(22, 0, 22, 0);
    col->addWidget(hint);
    col->addSpacing(12);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("modes_scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; }");
    // Made without a parent because setWidget() below hands it to the scroll area, which then owns
    // it.
    list_ = new QWidget();
    list_->setObjectName("modes_list");
    list_->setStyleSheet("QWidget#modes_list { background: transparent; }");
    list_column_ = new QVBoxLayout(list_);
    list_column_->setContentsMargins(16, 0, 16, 0);
    list_column_->setSpacing(8);
    scroll->setWidget(list_);
    col->addWidget(scroll, 1);
    col->addSpacing(12);
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(22, 0, 22, 0);
    auto* add = secondary_button(this, "Add mode", [this] { add_mode(); });
    add->setObjectName("add_mode");
    add->setFixedSize(130, 34);
    auto* done = accent_button(this, "Done", [this] { accept(); });
    done->setObjectName("done_button");
    make_default(done);
    done->setFixedWidth(110);
    buttons->addWidget(add);
    buttons->addStretch(1);
    buttons->addWidget(done);
    col->addLayout(buttons);
    rebuild();
}

// Throws away all rows and creates them again from modes_. takeAt(0) returns null once the layout
// is empty, which ends the first loop.
void ModesDialog::rebuild() {
    while (QLayoutItem* item = list_column_->takeAt(0)) {
        // A rebuild can be started by the click of a button inside one of these rows, whose
        // handler is still running. deleteLater() keeps the row alive until control is back in the
        // event loop; deleting it here would destroy the button under its own signal. The layout
        // item is not a QObject and is deleted directly.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    if (modes_.empty()) {
        auto* none = new QLabel("No modes.", list_);
        none->setObjectName("no_modes");
        none->setFont(theme::font("small"));
        none->setStyleSheet(QString("color: %1;").arg(theme::TEXT_FAINT));
        list_column_->addWidget(none);
    }
    for (int i = 0; i < static_cast<int>(modes_.size()); ++i) {
        const util::Json& mode = modes_[static_cast<std::size_t>(i)];
        auto* row = new QFrame(list_);
        row->setObjectName(QString("mode_row_%1").arg(i));
        row->setStyleSheet(QString("QFrame#mode_row_%1 { background: %2; border-radius: %3px; }")
                               .arg(i)
                               .arg(theme::SURFACE_2)
                               .arg(theme::RADIUS_SM));
        auto* grid = new QGridLayout(row);
        grid->setContentsMargins(12, 8, 10, 8);
        grid->setColumnStretch(0, 1);
        const bool enabled = mode_enabled(mode);
        auto* name = new QLabel(mode_name(mode) + (enabled ? "" : "  (off)"), row);
        name->setTextFormat(Qt::PlainText);  // a mode's name is the user's own text
        name->setObjectName(QString("mode_name_%1").arg(i));
        name->setFont(theme::font("body_bold"));
        name->setStyleSheet(QString("color: %1;").arg(enabled ? theme::TEXT : theme::TEXT_MUTED));
        grid->addWidget(name, 0, 0);
        QStringList apps;
        if (mode.is_object()) {
            auto it = mode.find("apps");
            if (it != mode.end() && it->is_array())
                for (const auto& a : *it)
                    if (a.is_string()) apps << QString::fromStdString(a.get<std::string>());
        }
        // An empty list of programs is a valid setting and not an error, hence the wording for a
        // mode that applies everywhere.
        grid->addWidget(hint_label(row, apps.isEmpty() ? QString("any app (catch-all)") : apps.join(", "),
                                   theme::TEXT_MUTED, 420),
                        1, 0);
        // The index is captured by value and holds only until the next rebuild: after deleting row
        // 1 of rows 0 to 2, the old row 2 comes back as row 1 with new handlers.
        auto* edit = ghost_button(row, "Edit", [this, i] { edit_mode(i); });
        edit->setObjectName(QString("mode_edit_%1").arg(i));
        edit->setFixedSize(56, 28);
        auto* del = danger_button(row, "Delete", [this, i] { delete_mode(i); });
        del->setObjectName(QString("mode_delete_%1").arg(i));
        del->setFixedSize(72, 28);
        // The default mode cannot be deleted; delete_mode() checks the same condition again.
        del->setEnabled(mode_name(mode) != "Default");
        grid->addWidget(edit, 0, 1, 2, 1, Qt::AlignVCenter);
        grid->addWidget(del, 0, 2, 2, 1, Qt::AlignVCenter);
        list_column_->addWidget(row);
    }
    // Takes up the spare height, so that a few rows stay at the top instead of spreading out. It
    // has no widget, which is why the clearing loop tests for one.
    list_column_->addStretch(1);
}

// changed_ is set only when the file was written and is not reset by a later failure. The rows are
// rebuilt in either case, as modes_ has changed already.
void ModesDialog::save() {
    if (personal::save_modes(path_, modes_)) changed_ = true;
    rebuild();
}

void ModesDialog::add_mode() {
    if (auto mode = ModeEditDialog::ask(this, nullptr)) {
        modes_.push_back(*mode);
        save();
    }
}

void ModesDialog::edit_mode(int index) {
    if (index < 0 || index >= static_cast<int>(modes_.size())) return;
    // A copy, since the editor runs its own event loop and keeps a pointer to the mode meanwhile;
    // a reference into modes_ would dangle if the array changed.
    const util::Json current = modes_[static_cast<std::size_t>(index)];
    auto mode = ModeEditDialog::ask(this, &current);
    // The index is compared with the size again because it was checked before the editor opened. A
    // cancelled edit also ends here, without writing the file.
    if (!mode || index >= static_cast<int>(modes_.size())) return;
    modes_[static_cast<std::size_t>(index)] = *mode;
    save();
}

void ModesDialog::delete_mode(int index) {
    if (index < 0 || index >= static_cast<int>(modes_.size())) return;
    if (mode_name(modes_[static_cast<std::size_t>(index)]) == "Default") return;
    // Asked before anything is touched, so declining leaves both modes_ and the file as they were.
    if (!ConfirmDialog::ask(this, "Delete this mode?", "Remove this mode? You can add it back later.")) return;
    modes_.erase(modes_.begin() + index);
    save();
}

// True if at least one save succeeded, no matter whether the dialog was closed with "Done" or in
// another way.
bool ModesDialog::ask(QWidget* parent) {
    auto dialog = run(new ModesDialog(parent, personal::modes_path()));
    return dialog && dialog->changed();
}

}  // namespace loquanta::ui
