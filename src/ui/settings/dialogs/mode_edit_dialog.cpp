/*
 * Edits one mode as a JSON object and hands back a new object, leaving the one passed in
 * untouched. The constructor copies the fields into widgets, replacing missing or wrongly typed
 * values by defaults, so a damaged entry can still be opened. save() checks and normalises the
 * widgets' contents and fills result_, which ask() returns once the dialog has closed.
 */
#include "ui/settings/dialogs/mode_edit_dialog.hpp"

#include "ui/settings/platform_texts.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/drop_down.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/toggle_switch.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace loquanta::ui {

namespace {

// Gives an empty string for a null mode, a value that is not an object, a missing key or a value
// that is not a string, so callers need no checks of their own.
QString json_text(const util::Json* mode, const char* key) {
    if (!mode || !mode->is_object()) return {};
    auto it = mode->find(key);
    return it != mode->end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

ModeEditDialog::ModeEditDialog(QWidget* parent, const util::Json* mode)
    : SettingsDialog(parent, "mode_edit_dialog", mode ? "Edit mode" : "Add mode", 520, 520, Resize::Vertical) {
    // Decided once from the stored name, by exact comparison, and used again in save(); a new mode
    // is not the default one.
    is_default_ = mode && json_text(mode, "name") == "Default";
    auto* col = column();
    col->setContentsMargins(24, 20, 24, 18);
    col->addWidget(bold_label(this, "Name"));
    col->addSpacing(2);
    name_ = new QLineEdit(json_text(mode, "name"), this);
    name_->setObjectName("mode_name");
    name_->setPlaceholderText("e.g. Email");
    name_->setEnabled(!is_default_);
    col->addWidget(name_);
    col->addSpacing(10);

    col->addWidget(bold_label(this, texts::apps_field_label()));
    col->addSpacing(2);
    QStringList apps;
    if (mode && mode->is_object()) {
        auto it = mode->find("apps");
        // Entries that are not strings are skipped, and the rest are joined for editing: ["code",
        // 5, "slack"] appears as "code, slack".
        if (it != mode->end() && it->is_array())
            for (const auto& a : *it)
                if (a.is_string()) apps << QString::fromStdString(a.get<std::string>());
    }
    apps_ = new QLineEdit(apps.join(", "), this);
    apps_->setObjectName("mode_apps");
    apps_->setPlaceholderText(texts::apps_field_example());
    col->addWidget(apps_);
    col->addSpacing(10);

    col->addWidget(bold_label(this, "Prompt (how to format dictation in this app)"));
    col->addSpacing(2);
    prompt_ = new QPlainTextEdit(json_text(mode, "prompt"), this);
    prompt_->setObjectName("mode_prompt");
    prompt_->setProperty("kind", "textbox");
    prompt_->setFixedHeight(120);
    col->addWidget(prompt_);
    col->addSpacing(10);

    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    row->addWidget(bold_label(this, "Tone"));
    row->addSpacing(12);
    tone_ = new DropDown(this);
    tone_->setObjectName("mode_tone");
    tone_->addItems({"neutral", "formal", "casual", "code-aware"});
    // findText() returns -1 for a tone that is not in the list, and for the empty text of a new
    // mode; both then select the first entry, "neutral".
    const int tone_index = tone_->findText(json_text(mode, "tone"));
    tone_->setCurrentIndex(tone_index >= 0 ? tone_index : 0);
    row->addWidget(tone_);
    row->addSpacing(24);
    // A mode counts as enabled unless it holds a boolean false, the same rule that the list of
    // modes uses for its "(off)" mark.
    bool enabled = true;
    if (mode && mode->is_object()) {
        auto it = mode->find("enabled");
        if (it != mode->end() && it->is_boolean()) enabled = it->get<bool>();
    }
    enabled_ = new ToggleSwitch(this, "Enabled", enabled);
    enabled_->setObjectName("mode_enabled");
    row->addWidget(enabled_);
    row->addStretch(1);
    col->addLayout(row);
    col->addSpacing(8);

    warning_ = hint_label(this, "", theme::WARN, 440);
    warning_->setObjectName("mode_warning");
    col->addWidget(warning_);
    col->addStretch(1);
    col->addSpacing(12);
    col->addLayout(cancel_and("Save", "save_button", [this] { save(); }));
    focus_later(name_);
}

void ModeEditDialog::save() {
    // The default mode gets its fixed name back whatever the disabled field holds, since other
    // code finds it by that name.
    const QString name = is_default_ ? QString("Default") : name_->text().trimmed();
    const QString prompt = prompt_->toPlainText().trimmed();
    if (name.isEmpty()) {
        warning_->setText("Name can't be empty.");
        return;
    }
    if (prompt.isEmpty()) {
        warning_->setText("Prompt can't be empty.");
        return;
    }
    util::Json apps = util::Json::array();
    // Programs are stored trimmed and in lower case, and empty parts are dropped: "Slack, ,Code "
    // becomes ["slack", "code"]. An empty field gives an empty array, which is allowed.
    for (const QString& part : apps_->text().split(',')) {
        const QString app = part.trimmed().toLower();
        if (!app.isEmpty()) apps.push_back(app.toStdString());
    }
    util::Json mode = util::Json::object();
    mode["name"] = name.toStdString();
    mode["enabled"] = enabled_->isChecked();
    mode["apps"] = apps;
    mode["prompt"] = prompt.toStdString();
    mode["tone"] = tone_->currentText().isEmpty() ? std::string("neutral") : tone_->currentText().toStdString();
    // Assigned only after both checks have passed, so cancelling, or closing after a warning,
    // leaves it empty and ask() returns nullopt.
    result_ = mode;
    accept();
}

std::optional<util::Json> ModeEditDialog::ask(QWidget* parent, const util::Json* mode) {
    auto dialog = run(new ModeEditDialog(parent, mode));
    return dialog ? dialog->result_value() : std::optional<util::Json>{};
}

}  // namespace loquanta::ui
