/*
 * Builds the scrolling settings page and stores what the user changes there. The constructor lays
 * out the cards from top to bottom and then starts a background probe, whose result fills the AI,
 * clean-up and GPU status rows, so those rows must exist first. A change normally runs from the
 * control's signal to the shared config, then to a save of the changed key, a callback to the
 * owner and a toast. Snippets live outside the config in a JSON array that is saved and redrawn as
 * a whole. Handlers that open a dialog check afterwards that the view still exists before they
 * touch it.
 */
#include "ui/settings/settings_view.hpp"

#include "ai/ollama_setup.hpp"
#include "ai/text_service.hpp"
#include "core/constants.hpp"
#include "engine/transcribe_policy.hpp"
#include "models/catalog.hpp"
#include "personal/snippets.hpp"
#include "platform/triggers.hpp"
#include "ui/settings/dialogs/confirm_dialog.hpp"
#include "ui/settings/dialogs/settings_dialog.hpp"
#include "ui/settings/dialogs/install_dialog.hpp"
#include "ui/settings/dialogs/modes_dialog.hpp"
#include "ui/settings/dialogs/snippet_dialog.hpp"
#include "ui/settings/platform_texts.hpp"
#include "ui/settings/settings_services.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/drop_down.hpp"
#include "ui/widgets/card.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/stat_row.hpp"
#include "ui/widgets/toggle_switch.hpp"
#include "ui/window/task_runner.hpp"
#include "util/pyformat.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace loquanta::ui {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }
QString q(const std::string& text) { return QString::fromStdString(text); }

// Window calls never raise into the view (an unset one throws bad_function_call, caught too).
template <typename F>
void quietly(F&& f) {
    // Only the rest of f is skipped after a throw. The caller's next line still runs, so a toast
    // that follows a failed callback is shown.
    try {
        f();
    } catch (...) {
    }
}

struct LanguageEntry {
    const char* text;
    const char* code;  // null: auto-detect
};
// The language menu uses positions in this array as its item indexes, so the array order is the
// menu order. Auto-detect must stay first, because index 0 is what the menu falls back to when the
// stored code is not listed.
constexpr LanguageEntry kLanguages[] = {
    {"Auto-detect", nullptr}, {"English", "en"}, {"Spanish", "es"},  {"French", "fr"},
    {"German", "de"},         {"Italian", "it"}, {"Portuguese", "pt"}, {"Dutch", "nl"},
    {"Russian", "ru"},        {"Chinese", "zh"}, {"Japanese", "ja"},
};

// The catalog's multilingual models, for the English-only warning: it names
// only models the user can download here.
std::string multilingual_examples() {
    std::vector<std::string> ids;
    for (const models::ModelInfo& m : models::MODEL_CATALOG())
        if (m.languages != "en") ids.push_back(m.id);
    // With no multilingual model in the catalog, a general phrase keeps the warning sentence
    // readable.
    if (ids.empty()) return "a multilingual Whisper model";
    std::string text;
    // Joins the ids as a spoken list: one gives "a", two give "a or b", three give "a, b or c".
    // The test for i == 0 comes first, so a single id gets no " or " in front.
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i == 0 ? "" : i + 1 == ids.size() ? " or " : ", ") + ids[i];
    return text;
}

bool active_model_is_english_only(const core::Config& cfg) {
    // A config value that is missing or of the wrong type may throw here; it counts as not
    // English-only, so no warning appears.
    try {
        return engine::is_english_only_model(cfg.get("model"));
    } catch (...) {
        return false;
    }
}

std::string json_string(const util::Json& j, const char* key) {
    // A value that is not an object, a missing key and a value that is not a string all give an
    // empty string, so a damaged snippet entry still gets a table row that can be edited or
    // deleted.
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The initialisers move the arguments into the members, so the body must read cfg_, services_ and
// actions_ and not the parameters. cfg_ is dereferenced without a test and must not be null.
SettingsView::SettingsView(QWidget* parent, core::ConfigPtr cfg, std::shared_ptr<SettingsServices> services,
                           TaskRunner& tasks, SettingsActions actions)
    : QWidget(parent), cfg_(std::move(cfg)), services_(std::move(services)), tasks_(tasks),
      actions_(std::move(actions)) {
    setObjectName("settings_view");
    try {
        // If the configured folder cannot be worked out, the default models folder is used, so the
        // page still opens.
        download_root_ = core::resolve_download_root(*cfg_);
    } catch (...) {
        download_root_ = core::MODELS_DIR();
    }
    try {
        snippets_ = personal::load_snippets();
    } catch (...) {
    }
    // Covers both a failed load and a file holding something other than a list. The snippet
    // handlers index, append and erase on the assumption that this is an array.
    if (!snippets_.is_array()) snippets_ = util::Json::array();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* top = new QHBoxLayout();
    top->setContentsMargins(24, 20, 24, 6);
    auto* back = ghost_button(this, u("\u2190  Back"), [this] { quietly(actions_.show_dashboard); });
    back->setObjectName("back_button");
    back->setFixedWidth(90);
    top->addWidget(back);
    top->addSpacing(12);
    auto* title = new QLabel("Settings", this);
    title->setFont(theme::font("h1"));
    title->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    top->addWidget(title);
    top->addStretch(1);
    outer->addLayout(top);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("settings_scroll");
    // The column follows the width of the viewport. With the horizontal bar switched off, content
    // that is too wide could not be scrolled to, so long texts in the cards have to wrap.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet("QScrollArea { background: transparent; }");
    auto* column = new QWidget();
    column->setObjectName("settings_column");
    // The rule names the object, so the background applies to the column alone. A bare QWidget
    // rule would also restyle the widgets inside the cards.
    column->setStyleSheet(QString("QWidget#settings_column { background: %1; }").arg(theme::BG));
    // Must be set before the first build_ call, because add_card appends to it.
    cards_ = new QVBoxLayout(column);
    cards_->setContentsMargins(18, 2, 18, 16);
    cards_->setSpacing(12);
    scroll->setWidget(column);
    outer->addSpacing(2);
    outer->addWidget(scroll, 1);

    // The call order is the order on screen. Some hints rely on it: the language card speaks of
    // "Models below".
    build_trigger_card();
    build_realtime_card();
    build_modes_card();
    build_language_card();
    build_snippets_card();
    build_ai_card();
    build_cleanup_card();
    build_models_card();
    build_microphone_card();
    build_behavior_card();
    build_history_card();
    build_system_card();
    build_updates_card();
    build_help_card();
    build_about_card();
    // The stretch takes up spare height, so the cards keep their own height in a tall window.
    cards_->addStretch(1);

    toast_ = new QLabel(this);
    toast_->setTextFormat(Qt::PlainText);  // toasts quote snippets and model names
    toast_->setObjectName("settings_toast");
    toast_->setFont(theme::font("small_bold"));
    toast_->setContentsMargins(26, 4, 26, 8);
    toast_->setWordWrap(true);
    // Added to the outer layout and not to the scrolled column, so a message can be seen wherever
    // the user has scrolled.
    outer->addWidget(toast_);
    toast_colour_ = theme::ACCENT;

    // Comes last because apply_probe writes to widgets that the build_ calls create.
    start_probe();
}

QString SettingsView::toast_text() const { return toast_->text(); }

// A null colour selects the accent colour. A toast replaces the one before it, so when a handler
// shows two, only the second stays readable.
void SettingsView::toast(const QString& text, const char* colour) {
    toast_colour_ = colour ? colour : theme::ACCENT;
    toast_->setText(text);
    toast_->setStyleSheet(QString("color: %1;").arg(toast_colour_));
}

// Saves the value that cfg_ holds at this moment, so callers must call cfg_->set first.
void SettingsView::save_key(const std::string& key) {
    // Only the changed key: settings another process of ours saved meanwhile
    // (the background runtime's update check) are kept.
    core::save_config_keys(*cfg_, {key});
}

// Creates a card at the end of the column and hands back, through `grid`, the layout its content
// goes into. `grid` must not be null. Column 0 takes the spare width, which pushes buttons and
// switches in column 1 to the right edge.
Card* SettingsView::add_card(const QString& title, QGridLayout** grid) {
    auto* card = new Card(this, title);
    auto* inner = new QWidget(card);
    auto* g = new QGridLayout(inner);
    g->setContentsMargins(18, 0, 18, 16);
    g->setHorizontalSpacing(12);
    g->setVerticalSpacing(0);
    g->setColumnStretch(0, 1);
    card->grid()->addWidget(inner, 1, 0);
    cards_->addWidget(card);
    *grid = g;
    return card;
}

// Adds one labelled switch across both columns of a card. `key` serves as the config key, as part
// of the object name and as the branch selector in on_setting, so it must match in all three. The
// initial state is passed in and not read from the config here, because the login switch gets its
// state from the service.
QWidget* SettingsView::setting_switch(QGridLayout* grid, int row, const std::string& key, const QString& label,
                                      const QString& hint, bool on) {
    auto* box = new QWidget(grid->parentWidget());
    auto* g = new QGridLayout(box);
    g->setContentsMargins(0, 6, 0, 6);
    g->setHorizontalSpacing(12);
    g->setVerticalSpacing(2);
    g->setColumnStretch(0, 1);
    g->addWidget(bold_label(box, label), 0, 0);
    if (!hint.isEmpty()) g->addWidget(hint_label(box, hint, theme::TEXT_MUTED, 560), 1, 0);
    auto* sw = new ToggleSwitch(box, QString(), on);
    sw->setObjectName(q("switch_" + key));
    // With a hint the switch spans both rows and is centred beside label and hint; without one
    // there is a single row to span.
    g->addWidget(sw, 0, 1, hint.isEmpty() ? 1 : 2, 1, Qt::AlignVCenter);
    // Connected after the switch has its initial state, so building the page saves nothing. The
    // key is captured by value because the handler outlives the reference parameter.
    connect(sw, &QAbstractButton::toggled, this, [this, key](bool value) { on_setting(key, value); });
    grid->addWidget(box, row, 0, 1, 2);
    return sw;
}

// Common handler for the switches: store, save, tell the owner, show a toast. The login switch is
// handled apart, since it must also change the system's login entry.
void SettingsView::on_setting(const std::string& key, bool value) {
    if (key == "autostart") {
        // Stays false when the service throws, so an exception and a plain refusal lead to the
        // same red message.
        bool ok = false;
        try {
            ok = services_->set_autostart(value);
        } catch (...) {
        }
        cfg_->set(key, value);
        save_key(key);
        if (ok) toast(q(util::pyformat("Start at login %s.", value ? "enabled" : "disabled")), theme::OK);
        else toast("Could not update the login setting.", theme::DANGER);
        return;
    }
    // Stored before the callbacks run, so an owner that reads the config inside its callback sees
    // the new value.
    cfg_->set(key, value);
    save_key(key);
    if (key == "per_app_modes") {
        quietly([&] { actions_.apply_behavior_change(key, value); });
        toast(value ? u("Per-app modes ON \u2014 formatting adapts to your app.") : u("Per-app modes off (using static prompt)."),
              theme::OK);
    } else if (key == "translate_to_english") {
        // The model is only checked when the switch goes on; turning translation off needs no
        // warning.
        if (value && active_model_is_english_only(*cfg_))
            // Stored all the same: it takes effect once a multilingual model is active.
            toast(q(util::pyformat("Translate to English: ON \u2014 but %s is English-only, so nothing is translated "
                                   "until you switch to a multilingual model.",
                                   cfg_->get_string("model"))),
                  theme::WARN);
        else toast(value ? "Translate to English: ON" : "Translate to English: OFF", theme::OK);
    } else if (key == "snippets_enabled") {
        // Snippets have their own callback, the same one save_snippets uses, so switching them on
        // or off and editing the list reach the owner the same way.
        quietly(actions_.on_snippets_changed);
        toast(value ? "Snippets enabled." : "Snippets disabled.", theme::OK);
    } else if (key == "auto_cleanup") {
        // This key and auto_update_check are only stored; no owner callback is made for them here.
        toast(value ? "AI auto-cleanup enabled." : "AI auto-cleanup disabled.", theme::OK);
    } else if (key == "auto_update_check") {
        toast("Saved.", theme::OK);
    } else {
        quietly([&] { actions_.apply_behavior_change(key, value); });
        // The two learning switches trigger a second callback after the general one, the same
        // callback that follows clearing the learned words.
        if (key == "personal_vocab_enabled" || key == "corrections_enabled") quietly(actions_.on_learned);
        toast("Saved.", theme::OK);
    }
}

void SettingsView::start_probe() {
    // The first lambda does the slow work on a worker. It captures copies of the two pointers and
    // not `this`, so it does not depend on the view's lifetime, and it must not touch widgets. The
    // second lambda uses the view and shows the result.
    tasks_.run_async<SettingsProbe>(
        this, "settings-probe",
        [services = services_, cfg = cfg_]() -> SettingsProbe {
            SettingsProbe probe;
            try {
                // The recommendation is worked out from the detected hardware, so detection has to
                // come first.
                const models::HardwareInfo hw = services->detect_hardware();
                probe.ai = services->recommend_ai(hw);
                probe.ai_available = services->ai_available(*cfg);
                probe.gpu_present = services->gpu_runtime_present();
            } catch (...) {
                // One failure discards the whole result. If the GPU check throws after AI was
                // found to be available, the AI fields go back to their defaults as well, so the
                // page does not show a half-filled probe.
                probe = SettingsProbe{};
            }
            return probe;
        },
        [this](SettingsProbe probe) { apply_probe(probe); });
}

// Shows the probe's result in three separate try blocks, so that trouble in one section does not
// keep the others at "Checking…".
void SettingsView::apply_probe(const SettingsProbe& probe) {
    try {
        // Availability is tested before capability: a PC that is not recommended for local AI but
        // already has a working set-up shows "Ready".
        if (probe.ai_available) {
            ai_status_->set_value(q(util::pyformat("Ready (%s)", cfg_->get_string("ai_model"))), theme::OK);
        } else if (probe.ai.capable) {
            ai_status_->set_value("Not set up yet", theme::TEXT_MUTED);
        } else {
            ai_status_->set_value("Not recommended for this PC", theme::TEXT_MUTED);
        }
        ai_reason_->setText(q(probe.ai.reason));
        // The button is offered only when set-up is both needed and sensible. The test of
        // ai_enable_ keeps a repeated call from adding a second button.
        if (!probe.ai_available && probe.ai.capable && !ai_enable_) {
            // Uses the recommended model, or the default one if the probe names none. The lambda
            // captures this copy, because `probe` is gone by the time the button is clicked.
            const std::string model = probe.ai.model.value_or(std::string(ai::DEFAULT_SETUP_MODEL));
            ai_enable_ = secondary_button(this, "Enable smart AI editing", [this, model] { run_ai_setup(model); });
            ai_enable_->setObjectName("enable_ai");
            ai_enable_->setFixedSize(220, 36);
            ai_grid_->addWidget(ai_enable_, 4, 0, Qt::AlignLeft);
            // Row 4 is not used by build_ai_card. Its 46 px leave 10 px around the 36 px button.
            ai_grid_->setRowMinimumHeight(4, 46);
        }
    } catch (...) {
    }
    try {
        // Clean-up shares the AI engine, so its row follows the same flag, but it has only two
        // states and does not mention the PC's capability.
        cleanup_status_->set_value(probe.ai_available ? "Ready" : "Not set up",
                                   probe.ai_available ? theme::OK : theme::TEXT_MUTED);
    } catch (...) {
    }
    try {
        gpu_status_->set_value(probe.gpu_present ? "Installed" : "Not installed",
                               probe.gpu_present ? theme::OK : theme::TEXT_MUTED);
        // Spacers count as layout items too, so anything added by an earlier call makes the count
        // non-zero and the button or hint is not added twice.
        if (!probe.gpu_present && gpu_holder_->layout()->count() == 0) {
            // The cast is unchecked: the holder's layout has to be a QVBoxLayout.
            auto* col = static_cast<QVBoxLayout*>(gpu_holder_->layout());
            if (services_->can_install_gpu_runtime()) {
                auto* button = secondary_button(gpu_holder_, "Enable GPU acceleration", [this] { enable_gpu(); });
                button->setObjectName("enable_gpu");
                button->setFixedSize(210, 34);
                col->addSpacing(2);
                col->addWidget(button, 0, Qt::AlignLeft);
                col->addSpacing(8);
                col->addWidget(hint_label(gpu_holder_,
                                          "Installs the NVIDIA CUDA libraries (a few hundred MB). Restart Loquanta "
                                          "afterward.",
                                          theme::TEXT_FAINT, 560));
            } else {
                // Nothing to install from here: say what works instead.
                auto* hint = hint_label(gpu_holder_,
                                        "This version recognizes speech on the CPU. For quicker results pick a smaller "
                                        "model (for example base.en) in Models above.",
                                        theme::TEXT_FAINT, 560);
                hint->setObjectName("gpu_hint");
                col->addSpacing(2);
                col->addWidget(hint);
            }
        }
    } catch (...) {
    }
}

// ---- Card 1: trigger ----

void SettingsView::build_trigger_card() {
    QGridLayout* g;
    add_card("Trigger", &g);
    trigger_label_ = new QLabel(this);
    // The label can show the trigger string straight from the config; plain text keeps characters
    // such as '<' from being read as markup.
    trigger_label_->setTextFormat(Qt::PlainText);
    trigger_label_->setObjectName("trigger_label");
    trigger_label_->setFont(theme::font("h3"));
    trigger_label_->setStyleSheet(QString("color: %1;").arg(theme::ACCENT));
    g->addWidget(trigger_label_, 0, 0);
    trigger_hint_ = hint_label(this, "", theme::TEXT_MUTED, 480);
    trigger_hint_->setObjectName("trigger_hint");
    trigger_hint_->setContentsMargins(0, 2, 0, 0);
    g->addWidget(trigger_hint_, 1, 0);
    auto* change = secondary_button(this, "Change trigger", [this] { quietly(actions_.open_trigger_picker); });
    change->setObjectName("change_trigger");
    change->setFixedSize(160, 36);
    // Spans rows 0 and 1, so the button is centred beside the trigger name and its hint.
    g->addWidget(change, 0, 1, 2, 1, Qt::AlignVCenter);

    g->addWidget(bold_label(this, "Hold the trigger to"), 2, 0);
    g->addWidget(hint_label(this,
                            "A tap always starts and stops a dictation. Holding the trigger can instead capture a "
                            "spoken command, or record for as long as you hold it (push-to-talk).",
                            theme::TEXT_MUTED),
                 3, 0, 1, 2);
    auto* hold = new QComboBox(this);
    hold->setObjectName("trigger_hold_menu");
    hold->setFont(theme::font("body"));
    // The second argument is the value written to the config, the first only the wording on
    // screen, so the wording can change without affecting saved settings.
    hold->addItem("give a command", "command");
    hold->addItem("dictate while held", "dictate");
    // Index 1 is the second item added above. A stored value other than "dictate" shows the first
    // item. This is done before connecting, so it does not trigger a save.
    hold->setCurrentIndex(cfg_->get_string("trigger_hold", "command") == "dictate" ? 1 : 0);
    connect(hold, &QComboBox::currentIndexChanged, this, [this, hold](int i) {
        // Qt reports -1 when no item is selected, and there is no item data to store then.
        if (i < 0) return;
        const std::string value = hold->itemData(i).toString().toStdString();
        cfg_->set("trigger_hold", value);
        save_key("trigger_hold");
        // The config holds the text while the callback takes a bool: "dictate" is passed as true,
        // "command" as false.
        if (actions_.apply_behavior_change) quietly([&] { actions_.apply_behavior_change("trigger_hold", value == "dictate"); });
        toast(q(util::pyformat("Holding the trigger now means: %s.", hold->itemText(i).toStdString())), theme::OK);
    });
    auto* hold_box = new QWidget(this);
    auto* hb = new QHBoxLayout(hold_box);
    hb->setContentsMargins(0, 6, 0, 4);
    hb->addWidget(hold);
    hb->addStretch(1);
    g->addWidget(hold_box, 4, 0);
    // The trigger label and hint are created empty; this call gives them their first text.
    refresh_trigger();
}

// Updates the trigger name and its hint from the config, without rebuilding the card.
void SettingsView::refresh_trigger() {
    const std::string trigger = cfg_->get_string("trigger");
    std::string label;
    bool clean = true;
    std::string warning;
    if (!trigger.empty()) {
        try {
            const auto c = platform::triggers::classify_trigger(trigger);
            label = c.label;
            clean = c.clean;
            warning = c.warning.value_or("");
        } catch (...) {
        }
    }
    // Three steps: the classified label if there is one, else the raw trigger string, else a dash
    // when no trigger is set. A trigger that cannot be classified is therefore still shown by its
    // stored name.
    trigger_label_->setText(!label.empty() ? q(label) : !trigger.empty() ? q(trigger) : u("\u2014"));
    if (clean) {
        trigger_hint_->setText(u("Clean choice \u2014 no conflicts expected."));
        set_label_colour(trigger_hint_, theme::TEXT_MUTED);
    } else {
        trigger_hint_->setText(u("\u26a0 ") + q(warning));
        set_label_colour(trigger_hint_, theme::WARN);
    }
}

// ---- Card 2: real-time mode ----

void SettingsView::build_realtime_card() {
    QGridLayout* g;
    add_card("Real-time mode (beta)", &g);
    g->addWidget(bold_label(this, "See words as you speak"), 0, 0);
    g->addWidget(hint_label(this,
                            u("Off: the normal press \u2192 speak \u2192 paste flow (default). Live-type: confirmed words "
                              "are typed into the focused app live, a beat behind your voice (clipboard untouched). "
                              "Live-preview: a floating bar shows rough words as you speak; when you stop, the clean, "
                              "accurate text is pasted once (nothing rough ever lands in your document). A "
                              "smaller/faster model (e.g. base.en) feels best for real-time."),
                            theme::TEXT_MUTED, 560),
                 1, 0);
    auto* segments = new QWidget(this);
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(0, 12, 0, 0);
    row->setSpacing(0);
    auto* group = new QButtonGroup(segments);
    // In an exclusive group, checking one segment unchecks the others, and clicking the checked
    // one cannot leave the group without a choice.
    group->setExclusive(true);
    const std::string mode = cfg_->get_string("mode", "batch");
    // Text, object name and stored value differ: "Live-type" is saved as "streaming",
    // "Live-preview" as "preview" and "Off" as "batch". set_mode and the config use the stored
    // values.
    const struct {
        const char* text;
        const char* name;
        const char* mode;
    } entries[] = {{"Off", "mode_off", "batch"}, {"Live-type", "mode_live_type", "streaming"},
                   {"Live-preview", "mode_live_preview", "preview"}};
    bool any = false;
    for (const auto& e : entries) {
        auto* b = new QPushButton(e.text, segments);
        b->setObjectName(e.name);
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumHeight(32);
        b->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; padding: 6px 16px; }"
                                 "QPushButton:hover { background: %3; }"
                                 "QPushButton:checked { background: %4; color: %5; }"
                                 "QPushButton:checked:hover { background: %6; }")
                             .arg(theme::SURFACE_2, theme::TEXT, theme::SURFACE_3, theme::ACCENT, theme::ON_ACCENT,
                                  theme::ACCENT_DARK));
        if (mode == e.mode) {
            b->setChecked(true);
            any = true;
        }
        group->addButton(b);
        row->addWidget(b);
        const std::string m = e.mode;
        // `clicked` reports user clicks only, so the setChecked call above does not save anything.
        // Clicking the active segment again does run set_mode again.
        connect(b, &QPushButton::clicked, this, [this, m] { set_mode(m); });
    }
    // A stored mode that matches no entry would leave all segments unlit, so the first one, Off,
    // is highlighted. The config is left as it is until the user clicks.
    if (!any) group->buttons().front()->setChecked(true);
    row->addStretch(1);
    g->addWidget(segments, 2, 0, 1, 2);
}

// The mode is stored and saved before the owner is told to apply it. A value other than
// "streaming" or "preview" gets the message for real-time off.
void SettingsView::set_mode(const std::string& mode) {
    cfg_->set("mode", mode);
    save_key("mode");
    quietly([&] { actions_.apply_mode_change(mode); });
    if (mode == "streaming") toast(u("Live-type ON \u2014 words type as you speak."), theme::OK);
    else if (mode == "preview")
        toast(u("Live-preview ON \u2014 a floating bar shows words; clean text is pasted when you stop."), theme::OK);
    else toast(u("Real-time off (back to press \u2192 speak \u2192 paste)."), theme::OK);
}

// ---- Card 3: per-app modes ----

void SettingsView::build_modes_card() {
    QGridLayout* g;
    add_card("Per-app context modes (beta)", &g);
    setting_switch(g, 0, "per_app_modes", "Auto-format by app", texts::per_app_modes_hint(),
                   cfg_->get_bool("per_app_modes", false));
    auto* manage = secondary_button(this, "Manage modes", [this] {
        // The page may be destroyed while the dialog is open. The pointer then becomes null, and
        // it is tested before actions_ or the toast is used.
        QPointer<SettingsView> self(this);
        const bool changed = ModesDialog::ask(this);
        if (!self || !changed) return;
        quietly(actions_.reload_modes);
        toast("Modes updated.", theme::OK);
    });
    manage->setObjectName("manage_modes");
    manage->setFixedSize(150, 36);
    // Row 1 stays empty and serves as a 12 px gap between the switch and the button.
    g->setRowMinimumHeight(1, 12);
    g->addWidget(manage, 2, 0, Qt::AlignLeft);
}

// ---- Card 4: language ----

void SettingsView::build_language_card() {
    QGridLayout* g;
    add_card("Language", &g);
    g->addWidget(bold_label(this, "Recognition language"), 0, 0);
    g->addWidget(hint_label(this,
                            "Auto-detect lets the model guess the language from your audio. Pick a specific language "
                            "if you always speak the same one (slightly faster and more reliable).",
                            theme::TEXT_MUTED, 560),
                 1, 0, 1, 2);
    auto* menu = new DropDown(this);
    menu->setObjectName("language_menu");
    menu->setFont(theme::font("body"));
    // Read as JSON and not as text, because auto-detect is stored as null.
    const util::Json current = cfg_->get("language");
    int index = 0;
    for (int i = 0; i < static_cast<int>(std::size(kLanguages)); ++i) {
        menu->addItem(kLanguages[i].text);
        // The null test on the code must come first, since comparing a std::string with a null
        // pointer is undefined. A stored code that is not listed, say "sv", leaves index at 0: the
        // menu shows Auto-detect while the config keeps "sv" until the user picks something.
        if (kLanguages[i].code && current.is_string() && current.get<std::string>() == kLanguages[i].code) index = i;
    }
    menu->setCurrentIndex(index);
    connect(menu, &QComboBox::currentIndexChanged, this, [this](int i) {
        // Rejects -1, and keeps the array access in range should the menu ever hold more items
        // than the array.
        if (i < 0 || i >= static_cast<int>(std::size(kLanguages))) return;
        // Both branches are wrapped in Json so that they share one type; Json(nullptr) is the null
        // that stands for auto-detect.
        cfg_->set("language", kLanguages[i].code ? util::Json(kLanguages[i].code) : util::Json(nullptr));
        save_key("language");
        toast(q(util::pyformat("Language set to %s.", kLanguages[i].text)), theme::OK);
    });
    auto* menu_box = new QWidget(this);
    auto* mb = new QHBoxLayout(menu_box);
    mb->setContentsMargins(0, 6, 0, 12);
    mb->addWidget(menu);
    mb->addStretch(1);
    g->addWidget(menu_box, 2, 0);
    setting_switch(g, 3, "translate_to_english", "Translate to English",
                   "On (needs a multilingual model): speech is recognized in the selected language, then translated to "
                   "English before pasting. Off: paste in the original language.",
                   cfg_->get_bool("translate_to_english", false));
    // Decided once, from the model that is active while the card is built.
    if (active_model_is_english_only(*cfg_)) {
        auto* warn = hint_label(this,
                                q(util::pyformat("\u26a0 Active model (%s) is English-only. To recognize other languages "
                                                 "or translate, switch to a multilingual model (e.g. %s) in Models "
                                                 "below.",
                                                 cfg_->get_string("model"), multilingual_examples())),
                                theme::WARN, 560);
        warn->setObjectName("english_only_warning");
        warn->setContentsMargins(0, 8, 0, 0);
        g->addWidget(warn, 4, 0, 1, 2);
    }
}

// ---- Card 5: snippets ----

void SettingsView::build_snippets_card() {
    QGridLayout* g;
    add_card("Voice snippets", &g);
    auto* hint = hint_label(this,
                            u("Say a short trigger and it auto-expands to a phrase before pasting \u2014 e.g. say \"brb\" "
                              "\u2192 \"be right back\". Expansions happen after corrections, in the normal press "
                              "\u2192 speak \u2192 paste mode only (not real-time mode)."),
                            theme::TEXT_MUTED, 600);
    hint->setContentsMargins(0, 0, 0, 10);
    g->addWidget(hint, 0, 0, 1, 2);
    setting_switch(g, 1, "snippets_enabled", "Enable snippets", QString(), cfg_->get_bool("snippets_enabled", true));
    auto* header = new QWidget(this);
    auto* hg = new QGridLayout(header);
    hg->setContentsMargins(0, 6, 0, 2);
    // The headings repeat the table's column stretch of 1 to 2. The 130 px column stands in for
    // the Edit and Delete buttons, 52 + 66 = 118 px plus some spacing, so the headings stay
    // roughly above their columns.
    for (int c = 0; c < 2; ++c) {
        auto* h = new QLabel(c == 0 ? "Trigger" : "Expansion", header);
        h->setFont(theme::font("small_bold"));
        h->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
        hg->addWidget(h, 0, c);
    }
    hg->setColumnStretch(0, 1);
    hg->setColumnStretch(1, 2);
    hg->setColumnMinimumWidth(2, 130);
    g->addWidget(header, 2, 0, 1, 2);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("snippet_scroll");
    scroll->setFixedHeight(130);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; }");
    // Created without a parent because the scroll area takes ownership in setWidget.
    snippet_table_ = new QWidget();
    snippet_table_->setObjectName("snippet_table");
    snippet_table_->setStyleSheet("QWidget#snippet_table { background: transparent; }");
    // The new layout attaches itself to the table through its parent argument. refresh_snippets
    // fetches it from there, so it must exist before the call at the end of this method.
    new QGridLayout(snippet_table_);
    scroll->setWidget(snippet_table_);
    g->addWidget(scroll, 3, 0, 1, 2);
    auto* buttons = new QWidget(this);
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 4, 0, 0);
    auto* add = secondary_button(buttons, "Add snippet", [this] { add_snippet(); });
    add->setObjectName("add_snippet");
    add->setFixedSize(140, 34);
    auto* clear = danger_button(buttons, "Clear all", [this] { clear_snippets(); });
    clear->setObjectName("clear_snippets");
    clear->setFixedSize(120, 34);  // as tall as "Add snippet" beside it
    bl->addWidget(add);
    bl->addWidget(clear);
    bl->addStretch(1);
    g->addWidget(buttons, 4, 0, 1, 2);
    refresh_snippets();
}

// Redraws the whole table from snippets_. Rows are not patched one by one because each Edit and
// Delete button holds its row number, which would be wrong after a deletion.
void SettingsView::refresh_snippets() {
    auto* grid = static_cast<QGridLayout*>(snippet_table_->layout());
    // Taking item 0 until none is left empties the grid. A taken item belongs to the caller and is
    // deleted here, but its widget is released with deleteLater: this can run inside the click
    // handler of a Delete button that is itself in the table.
    while (QLayoutItem* item = grid->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 2);
    if (snippets_.empty()) {
        auto* none = new QLabel("No snippets yet. Add one to get started.", snippet_table_);
        none->setObjectName("no_snippets");
        none->setFont(theme::font("small"));
        none->setStyleSheet(QString("color: %1;").arg(theme::TEXT_FAINT));
        grid->addWidget(none, 0, 0, 1, 4);
        // Returns before the row loop; the notice spans all four columns.
        return;
    }
    for (int i = 0; i < static_cast<int>(snippets_.size()); ++i) {
        const util::Json& s = snippets_[static_cast<std::size_t>(i)];
        auto* trigger = text_label(snippet_table_, q(json_string(s, "trigger")), "body", theme::TEXT);
        trigger->setObjectName(QString("snippet_trigger_%1").arg(i));
        QString expansion = q(json_string(s, "expansion"));
        // Counted in UTF-32, so the limit is 40 code points and a cut cannot split a surrogate
        // pair. 40 stay as they are; 41 become the first 40 plus an ellipsis. Only the display is
        // shortened: the edit dialog reads the full text from snippets_.
        if (expansion.toStdU32String().size() > 40)
            expansion = QString::fromStdU32String(expansion.toStdU32String().substr(0, 40)) + u("\u2026");
        auto* exp = text_label(snippet_table_, expansion, "body", theme::TEXT_MUTED);
        exp->setObjectName(QString("snippet_expansion_%1").arg(i));
        auto* edit = ghost_button(snippet_table_, "Edit", [this, i] { edit_snippet(i); });
        edit->setObjectName(QString("snippet_edit_%1").arg(i));
        edit->setFixedSize(52, 28);
        auto* del = danger_button(snippet_table_, "Delete", [this, i] { delete_snippet(i); });
        del->setObjectName(QString("snippet_delete_%1").arg(i));
        del->setFixedSize(66, 28);
        grid->addWidget(trigger, i, 0);
        grid->addWidget(exp, i, 1);
        grid->addWidget(edit, i, 2);
        grid->addWidget(del, i, 3);
    }
    // The row after the last one takes the spare height. With three snippets in rows 0 to 2, row 3
    // stretches and the entries stay at the top.
    grid->setRowStretch(static_cast<int>(snippets_.size()), 1);
}

// Shared last step of adding, editing, deleting and clearing. The list is written before the
// callback, so an owner that reloads it there gets the new version. The redraw then renumbers the
// row buttons.
void SettingsView::save_snippets() {
    personal::save_snippets(snippets_);
    quietly(actions_.on_snippets_changed);
    refresh_snippets();
    toast("Saved.", theme::OK);
}

void SettingsView::add_snippet() {
    QPointer<SettingsView> self(this);
    auto result = SnippetDialog::ask(this);
    // An empty result means the dialog was cancelled. Otherwise `first` is the trigger and
    // `second` the expansion.
    if (!self || !result) return;
    snippets_.push_back({{"trigger", result->first.toStdString()},
                         {"expansion", result->second.toStdString()},
                         {"enabled", true}});
    save_snippets();
}

void SettingsView::edit_snippet(int index) {
    if (index < 0 || index >= static_cast<int>(snippets_.size())) return;
    // A copy and not a reference, because the array may change while the dialog is open and a
    // reference into it could then dangle.
    const util::Json current = snippets_[static_cast<std::size_t>(index)];
    QPointer<SettingsView> self(this);
    auto result = SnippetDialog::ask(this, q(json_string(current, "trigger")), q(json_string(current, "expansion")),
                                     true);
    // The index is tested again after the dialog, since the list may have become shorter in the
    // meantime.
    if (!self || !result || index >= static_cast<int>(snippets_.size())) return;
    snippets_[static_cast<std::size_t>(index)] = {{"trigger", result->first.toStdString()},
                                                  {"expansion", result->second.toStdString()},
                                                  {"enabled", true}};
    save_snippets();
}

void SettingsView::delete_snippet(int index) {
    if (index < 0 || index >= static_cast<int>(snippets_.size())) return;
    QPointer<SettingsView> self(this);
    const bool ok = ConfirmDialog::ask_destructive(this, "Delete this snippet?", "Remove this snippet? You can add it back later.");
    // As in edit_snippet, the view and the index are both checked again once the dialog has
    // closed.
    if (!self || !ok || index >= static_cast<int>(snippets_.size())) return;
    // Later entries move up by one: after deleting index 1 of three, the old entry 2 is entry 1.
    // The redraw in save_snippets gives the buttons their new numbers.
    snippets_.erase(snippets_.begin() + index);
    save_snippets();
}

void SettingsView::clear_snippets() {
    // Nothing to delete, so the user is told at once and not asked to confirm.
    if (snippets_.empty()) {
        toast("No snippets to clear.", theme::WARN);
        return;
    }
    QPointer<SettingsView> self(this);
    const bool ok = ConfirmDialog::ask_destructive(this, "Clear all snippets?",
                                       "Delete every snippet? This can't be undone. (You can add them back later.)");
    if (!self || !ok) return;
    // Assigns an empty array and not null, so the type that the other snippet handlers expect is
    // kept.
    snippets_ = util::Json::array();
    save_snippets();
}

// ---- Card 6: smart AI editing ----

void SettingsView::build_ai_card() {
    QGridLayout* g;
    add_card("Smart AI editing (optional)", &g);
    // Kept so that apply_probe can add the set-up button once the probe has answered.
    ai_grid_ = g;
    QString hint = u("In command mode, say an instruction instead of a key command and the AI rewrites your SELECTED "
                     "text \u2014 e.g. \"make this sound more natural\", \"remove the word dog\", \"make it shorter\".");
    std::string provider = "ollama";
    try {
        provider = ai::provider_id(*cfg_);
    } catch (...) {
    }
    // The closing sentence tells the user where the selected text goes, so it depends on the
    // provider in the config when the card is built.
    if (provider == "ollama") hint += u(" Runs 100% locally and free (via Ollama) \u2014 nothing is sent to the cloud.");
    else
        hint += q(util::pyformat(" Uses %s in the cloud: the selected text and your instruction are sent to it.",
                                 provider == "anthropic" ? "Anthropic" : provider == "openai" ? "OpenAI" : provider));
    auto* hint_widget = hint_label(this, hint, theme::TEXT_MUTED, 600);
    hint_widget->setObjectName("ai_hint");
    g->addWidget(hint_widget, 0, 0, 1, 2);
    // A placeholder until apply_probe replaces it; the reason line below starts empty for the same
    // cause.
    ai_status_ = new StatRow(this, "Status", u("Checking\u2026"), theme::TEXT_MUTED);
    ai_status_->setObjectName("ai_status");
    ai_status_->setContentsMargins(0, 8, 0, 2);
    g->addWidget(ai_status_, 1, 0);
    ai_reason_ = hint_label(this, "", theme::TEXT_FAINT, 600);
    ai_reason_->setObjectName("ai_reason");
    g->addWidget(ai_reason_, 2, 0, 1, 2);
}

// Runs the local AI set-up: refuse if one is already running, ask before leaving another provider,
// run the install dialog, store the result, then reopen the settings.
void SettingsView::run_ai_setup(const std::string& model) {
    // Asked of the dialog class and not of this view, so no flag has to be kept here that would be
    // lost with the page.
    if (InstallDialog::ai_setup_running()) {
        toast("Local AI set-up is still running. Please wait for it to finish.", theme::WARN);
        return;
    }
    QPointer<SettingsView> self(this);
    std::string provider = "ollama";
    try {
        provider = ai::provider_id(*cfg_);
    } catch (...) {
    }
    // The second test runs only if the first is true, so users already on Ollama get no question.
    // Declining ends the set-up before anything is changed.
    if (provider != "ollama" &&
        !ConfirmDialog::ask(this, "Switch AI editing to this PC?",
                            q(util::pyformat("Smart AI editing now uses %s. Setting up local AI switches it to Ollama "
                                             "on this PC; you can switch back in config.json.",
                                             provider))))
        return;
    // The confirmation may have outlived the view, so this is tested before services_ and cfg_ are
    // read.
    if (!self) return;
    // The task gets its own copies of the pointers and the model name and does not capture `this`,
    // so the work itself does not depend on the view.
    auto services = services_;
    auto cfg = cfg_;
    const bool ok = InstallDialog::run_ai_setup(
        this, q(model),
        [services, cfg, model](const std::function<void(const std::string&)>& progress) {
            // Reduces the result to the success flag and message that the dialog expects from its
            // task.
            const ai::SetupResult r = services->ai_setup(model, progress, *cfg);
            return std::make_pair(r.ok, r.message);
        },
        tasks_);
    if (!self) return;
    // The provider and model change only after a successful set-up, so a failed one leaves the
    // current AI settings alone. The three keys belong together and are saved in one call.
    if (ok) {
        cfg_->set("ai_edit", true);
        cfg_->set("ai_provider", "ollama");
        cfg_->set("ai_model", model);
        core::save_config_keys(*cfg_, {"ai_edit", "ai_provider", "ai_model"});
        quietly([&] { actions_.apply_behavior_change("ai_edit", true); });
    }
    // Runs after success and failure alike, so the page can be shown afresh with the current
    // state. It must stay the last statement: the owner may replace this view in the callback, and
    // members must not be used after that.
    quietly(actions_.show_settings);
}

// ---- Card 7: AI clean-up ----

void SettingsView::build_cleanup_card() {
    QGridLayout* g;
    add_card("AI auto-cleanup (optional)", &g);
    g->addWidget(hint_label(this,
                            u("Automatically polish raw dictation: fix punctuation, capitalization, remove 'um/uh' "
                              "filler, and optionally rephrase. Runs locally via Ollama (the same AI engine as smart "
                              "editing). Falls back gracefully if Ollama isn't available or times out. Normal press "
                              "\u2192 speak \u2192 paste mode only (not real-time mode)."),
                            theme::TEXT_MUTED, 600),
                 0, 0, 1, 2);
    cleanup_status_ = new StatRow(this, "Status", u("Checking\u2026"), theme::TEXT_MUTED);
    cleanup_status_->setObjectName("cleanup_status");
    cleanup_status_->setContentsMargins(0, 8, 0, 2);
    g->addWidget(cleanup_status_, 1, 0);
    // Built directly and not through setting_switch, because the label sits on the switch itself.
    // The object name and the handler follow the same pattern as the other switches.
    auto* sw = new ToggleSwitch(this, "Enable auto-cleanup", cfg_->get_bool("auto_cleanup", false));
    sw->setObjectName("switch_auto_cleanup");
    connect(sw, &QAbstractButton::toggled, this, [this](bool v) { on_setting("auto_cleanup", v); });
    auto* swbox = new QWidget(this);
    auto* sl = new QHBoxLayout(swbox);
    sl->setContentsMargins(0, 8, 0, 0);
    sl->addWidget(sw);
    sl->addStretch(1);
    g->addWidget(swbox, 2, 0);
    auto* radios = new QWidget(this);
    auto* rl = new QHBoxLayout(radios);
    rl->setContentsMargins(0, 12, 0, 0);
    rl->setSpacing(8);
    rl->addWidget(bold_label(radios, "Aggressiveness:"));
    const std::string level = cfg_->get_string("cleanup_level", "light");
    auto* group = new QButtonGroup(radios);
    const struct {
        const char* text;
        const char* value;
    } levels[] = {{"Off", "off"}, {"Light", "light"}, {"Medium", "medium"}, {"High", "high"}};
    for (const auto& l : levels) {
        auto* r = new QRadioButton(l.text, radios);
        r->setObjectName(QString("cleanup_%1").arg(l.value));
        // If the stored level matches none of the four values, no button is checked.
        r->setChecked(level == l.value);
        group->addButton(r);
        rl->addWidget(r);
        const std::string value = l.value;
        // `clicked` ignores the setChecked call above, so only the user's choice is saved. The
        // level has its own key, separate from the auto_cleanup switch.
        connect(r, &QRadioButton::clicked, this, [this, value] {
            cfg_->set("cleanup_level", value);
            save_key("cleanup_level");
            toast(q(util::pyformat("Cleanup aggressiveness: %s.", value)), theme::OK);
        });
    }
    rl->addStretch(1);
    g->addWidget(radios, 3, 0, 1, 2);
    auto* h1 = hint_label(this, "Light: punctuation, caps, filler only. Medium: + false-starts, light grammar. High: + "
                                "rephrase for clarity.",
                          theme::TEXT_FAINT, 600);
    h1->setContentsMargins(0, 6, 0, 0);
    g->addWidget(h1, 4, 0, 1, 2);
    auto* h2 = hint_label(this,
                          q(util::pyformat("Light is instant and works fully offline (no AI model needed). Medium and "
                                           "High use a small local model (%s) kept warm for speed.",
                                           cfg_->get_string("cleanup_model", "qwen2.5:1.5b"))),
                          theme::TEXT_FAINT, 600);
    h2->setContentsMargins(0, 4, 0, 0);
    g->addWidget(h2, 5, 0, 1, 2);
}

// ---- Cards 9 and 10: behaviour, history and learning ----

void SettingsView::build_behavior_card() {
    QGridLayout* g;
    add_card("Behavior", &g);
    // Each entry becomes one row, in this order. `key` is both the config key and the end of the
    // switch's object name.
    const struct {
        const char* key;
        const char* label;
        const char* hint;
    } rows[] = {
        {"beep", "Sound feedback", "Play short beeps when recording starts, stops, and finishes."},
        {"add_trailing_space", "Add a trailing space", "Append a space after each dictation so words don't run together."},
        {"filter_hallucinations", "Filter hallucinations",
         "Drop Whisper's silence artifacts (e.g. \"Thank you.\") instead of typing them."},
        {"allow_multiline", "Allow line breaks",
         "Keep newlines in the transcript. Off is safer in chat/terminal fields where a newline acts as Enter."},
        {"vad_filter", "Voice activity detection", "Trim leading/trailing silence before transcribing."},
        {"notifications", "Desktop notifications",
         "Tell you when the trigger cannot be armed, the microphone is missing, a paste fails or a download ends, "
         "even while you work in another program."},
        {"save_recordings", "Save recordings for debugging",
         "Save each recording's audio + transcript to the recordings folder so you can review what was heard vs. "
         "typed and improve accuracy. Off by default (uses disk space)."},
    };
    int r = 0;
    // The fallback passed to get_bool is true for notifications only and false for the other rows.
    // The string_view makes this a comparison of text; comparing the two char pointers would
    // compare addresses.
    for (const auto& row : rows) setting_switch(g, r++, row.key, row.label, row.hint, cfg_->get_bool(row.key, std::string_view(row.key) == "notifications"));
    // The login state is asked of the service and not read from the config, because the system's
    // login entry can be changed outside this program. If the query throws, the switch shows off.
    bool login = false;
    try {
        login = services_->autostart_enabled();
    } catch (...) {
    }
    // After the loop r is 7, as the seven rows above use 0 to 6, so this switch goes directly
    // below them.
    setting_switch(g, r, "autostart", "Start Loquanta at login", texts::autostart_hint(), login);
}

void SettingsView::build_history_card() {
    QGridLayout* g;
    add_card("History & learning", &g);
    setting_switch(g, 0, "transcript_history", "Keep a history of your transcripts",
                   u("Saves the TEXT of what you dictate so you can review and edit it later. Text only \u2014 it "
                     "stays on this PC and is never uploaded."),
                   cfg_->get_bool("transcript_history"));
    // This switch and the next one also make on_setting call on_learned; the history switch above
    // takes only the general path.
    setting_switch(g, 1, "personal_vocab_enabled", "Learn your words",
                   "Uses your edits to recognize names, brands, and jargon better (e.g. \"Corvane\", \"Loquanta\").",
                   cfg_->get_bool("personal_vocab_enabled"));
    setting_switch(g, 2, "corrections_enabled", "Auto-fix learned mistakes",
                   "Applies the corrections you've saved before pasting, so a word you fixed once is fixed every time.",
                   cfg_->get_bool("corrections_enabled"));
    auto* buttons = new QWidget(this);
    auto* bl = new QHBoxLayout(buttons);
    bl->setContentsMargins(0, 12, 0, 0);
    auto* view = secondary_button(buttons, "View history", [this] { quietly(actions_.show_history); });
    view->setObjectName("view_history");
    view->setFixedSize(150, 34);
    auto* clear = danger_button(buttons, "Clear history", [this] { clear_history(); });
    clear->setObjectName("clear_history");
    clear->setFixedSize(150, 34);  // as tall as "View history" beside it
    auto* forget = danger_button(buttons, "Clear learned words", [this] { clear_learned(); });
    forget->setObjectName("clear_learned");
    forget->setFixedSize(180, 34);
    bl->addWidget(view);
    bl->addWidget(clear);
    bl->addWidget(forget);
    bl->addStretch(1);
    g->addWidget(buttons, 3, 0, 1, 2);
}

void SettingsView::clear_history() {
    QPointer<SettingsView> self(this);
    const bool ok = ConfirmDialog::ask_destructive(
        this, "Clear history?",
        "Delete all saved transcripts from this PC? This can't be undone. (Your learned words are kept.)");
    if (!self || !ok) return;
    try {
        // The service reports failure by throwing, so the success toast is reached only when the
        // call returned normally.
        services_->clear_history();
        toast("History cleared.", theme::OK);
    } catch (const std::exception& e) {
        toast(q(util::pyformat("Could not clear history: %s", e.what())), theme::DANGER);
    }
}

void SettingsView::clear_learned() {
    QPointer<SettingsView> self(this);
    const bool ok = ConfirmDialog::ask_destructive(this, "Clear learned words?",
                                       "Forget every learned word and correction? Loquanta goes back to default "
                                       "recognition. This can't be undone.");
    if (!self || !ok) return;
    // Stays false if the service throws, so an exception and a partial removal are reported alike.
    bool removed = false;
    try {
        removed = services_->clear_learned();
    } catch (...) {
    }
    // Called even when the removal failed, because part of the learned data may be gone and the
    // owner should not go on using it. The toast comes afterwards and gives the actual outcome.
    quietly(actions_.on_learned);
    if (removed) toast("Learned words cleared.", theme::OK);
    else toast("Cleared (some files could not be removed).", theme::WARN);
}

}  // namespace loquanta::ui
