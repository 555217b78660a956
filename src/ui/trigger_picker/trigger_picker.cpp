/*
 * Runs a modal dialog that takes a trigger from a live capture or from a preset, keeps it in
 * chosen_, and hands it to the apply hook only on save. A recorder's reports are posted to the UI
 * thread with the number of their capture, and on_detected and on_status drop those whose number
 * is out of date. Whatever ends a capture therefore raises capture_id_. Meanwhile an
 * application-wide event filter keeps the pressed keys from operating the dialog's own controls.
 */
#include "ui/trigger_picker/trigger_picker.hpp"

#include "platform/factory.hpp"
#include "platform/triggers.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/card.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/window/ui_post.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace loquanta::ui {

namespace {

const QString CAPTURE_TEXT = "Click here, then press your trigger";
const QString LISTENING_TEXT = "Listening... press your trigger now";
// Both the warning label's fixed width and the width its height is computed for, so the two cannot
// drift apart. The dialog's 540 px less margins of 22 and 16 on both sides leave 464.
constexpr int WARNING_WRAP = 460;

QString q(const std::string& s) { return QString::fromStdString(s); }

QLabel* label(QWidget* parent, const QString& text, const char* role, const QString& colour,
              const char* name = nullptr) {
    return text_label(parent, text, role, colour, name);
}

}  // namespace

// The capture that uses the real platform recorder. The dialog receives it as a parameter, so
// another recorder factory can take its place.
TriggerCapture platform_trigger_capture() {
    TriggerCapture capture;
    capture.make_recorder = [](platform::DetectCallback on_detect, platform::StatusCallback on_status) {
        return platform::triggers::make_trigger_recorder(std::move(on_detect), std::move(on_status));
    };
    // A prefix test, so a platform name that has more after "linux" counts too. on_detected reads
    // this flag to tell a click on the dialog from a captured chord.
    capture.presses_reach_window = util::starts_with(platform::detect_platform(), "linux");
    return capture;
}

// The given trigger is brought to its trimmed form first, and chosen_ starts as a copy of it, so
// saving without a new choice applies the current trigger again. Members are initialised in the
// order the class declares them, so current_ has to be declared before chosen_.
TriggerPicker::TriggerPicker(QWidget* parent, std::string current, TriggerApplyHook apply, TriggerCapture capture)
    : QDialog(parent), current_(platform::trimmed_form(current)), chosen_(current_), apply_(std::move(apply)),
      capture_(std::move(capture)), swallow_timer_(new QTimer(this)) {
    setObjectName("trigger_picker");
    setWindowTitle("Choose a trigger");
    setAttribute(Qt::WA_StyledBackground, true);
    // The selector names the object, so the background applies to the dialog and not to its
    // children; it has to match the object name set above.
    setStyleSheet(QString("QDialog#trigger_picker { background: %1; }").arg(theme::BG));
    setWindowModality(Qt::ApplicationModal);
    // Resizable in height only.
    setFixedWidth(540);
    setMinimumHeight(560);
    resize(540, 620);
    // Needed before the first capture, because start_capture copies it into the recorder's
    // callbacks.
    post_ = PostTarget::create(this);
    swallow_timer_->setSingleShot(true);
    // A time limit for swallowing: if the key's release never reaches this window, the keyboard
    // works again after the timer runs out.
    connect(swallow_timer_, &QTimer::timeout, this, [this] { swallow_keys_ = false; });
    // Has to come before show_detection, which writes to the labels created here.
    build();
    if (current_.empty()) show_detection(std::nullopt);
    else show_detection(platform::triggers::classify_trigger(current_));
    // Installed on the application because key events go to the focused child, not to the dialog.
    // The destructor removes it again.
    qApp->installEventFilter(this);
}

// The child widgets still exist at this point, as the base class deletes them later, so
// stop_capture can still reset the button.
TriggerPicker::~TriggerPicker() {
    qApp->removeEventFilter(this);
    stop_capture();
}

// Creates the widgets from top to bottom: header, capture card, preset list, footer. The
// auto-default flags are cleared last, when the Use buttons of the preset rows exist too and
// findChildren reaches them.
void TriggerPicker::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new QVBoxLayout();
    header->setContentsMargins(22, 22, 22, 6);
    header->setSpacing(4);
    header->addWidget(label(this, "Choose your dictation trigger", "h1", theme::TEXT));
    header->addWidget(hint_label(this,
                                 "Press a key combo or click a mouse button. Loquanta will record while you hold the "
                                 "recording state and type when you trigger again.",
                                 theme::TEXT_MUTED));
    column->addLayout(header);

    // Capture card.
    auto* card = new Card(this);
    card->setObjectName("capture_card");
    auto* inner = new QVBoxLayout();
    inner->setContentsMargins(16, 16, 16, 14);
    inner->setSpacing(0);
    capture_button_ = accent_button(card, CAPTURE_TEXT, [this] { toggle_capture(); });
    capture_button_->setObjectName("capture_button");
    capture_button_->setStyleSheet("min-height: 46px; max-height: 46px;");
    inner->addWidget(capture_button_);
    inner->addSpacing(8 + 2);
    status_ = label(card, "", "body_bold", theme::TEXT);
    status_->setObjectName("status_line");
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    inner->addWidget(status_);
    inner->addSpacing(4);
    warning_ = label(card, "", "small", theme::WARN);
    warning_->setObjectName("warning_line");
    warning_->setAlignment(Qt::AlignCenter);
    warning_->setWordWrap(true);
    warning_->setFixedWidth(WARNING_WRAP);
    inner->addWidget(warning_, 0, Qt::AlignHCenter);
    card->grid()->addLayout(inner, 0, 0);
    auto* card_box = new QVBoxLayout();
    card_box->setContentsMargins(22, 10, 22, 10);
    card_box->addWidget(card);
    column->addLayout(card_box);

    // Presets.
    auto* presets_title = label(this, "Clean presets", "h3", theme::TEXT_MUTED);
    presets_title->setContentsMargins(24, 8, 24, 0);
    column->addWidget(presets_title);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("preset_list");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The selector reaches the scroll area's viewport and the widget inside it; without this they
    // could paint a background of their own over the dialog's.
    scroll->setStyleSheet(
        QString("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                " QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
                " QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }"
                " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(theme::SURFACE_3));
    auto* rows = new QWidget(scroll);
    auto* rows_box = new QVBoxLayout(rows);
    rows_box->setContentsMargins(18, 2, 18, 4);
    rows_box->setSpacing(0);
    for (const auto& preset : platform::triggers::PRESETS()) rows_box->addWidget(build_preset_row(rows, preset));
    // Takes up spare height, so a short list stays at the top and its rows are not stretched.
    rows_box->addStretch(1);
    scroll->setWidget(rows);
    column->addWidget(scroll, 1);

    // Footer.
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(22, 8, 22, 18);
    footer->setSpacing(8);
    hold_row_ = new QWidget(this);
    auto* hold_box = new QHBoxLayout(hold_row_);
    hold_box->setContentsMargins(0, 0, 0, 0);
    hold_box->setSpacing(6);
    hold_box->addWidget(label(hold_row_, "Hold to", "small", theme::TEXT_MUTED));
    hold_menu_ = new QComboBox(hold_row_);
    hold_menu_->setObjectName("picker_hold_menu");
    hold_menu_->setFont(theme::font("small"));
    // The second argument is the value save() stores. The order matters: offer_hold_choice selects
    // "dictate" by index 1.
    hold_menu_->addItem("give a command", "command");
    hold_menu_->addItem("dictate while held", "dictate");
    hold_box->addWidget(hold_menu_);
    // Stays hidden unless the caller invokes offer_hold_choice.
    hold_row_->hide();
    footer->addWidget(hold_row_);
    footer->addStretch(1);
    auto* cancel = secondary_button(this, "Cancel", [this] { reject(); });
    cancel->setObjectName("cancel_button");
    cancel->setFixedWidth(110);
    footer->addWidget(cancel);
    auto* save_button = accent_button(this, "Save trigger", [this] { save(); });
    save_button->setObjectName("save_trigger_button");
    save_button->setFixedWidth(140);
    footer->addWidget(save_button);
    column->addLayout(footer);

    // Enter does not press a button behind the user's back: only clicks do.
    for (auto* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
}

QWidget* TriggerPicker::build_preset_row(QWidget* parent, const platform::TriggerPreset& preset) {
    auto* outer = new QWidget(parent);
    auto* outer_box = new QVBoxLayout(outer);
    outer_box->setContentsMargins(4, 4, 4, 4);
    auto* row = new QFrame(outer);
    row->setObjectName("preset_row");
    row->setStyleSheet(QString("QFrame#preset_row { background: %1; border: 1px solid %2; border-radius: %3px; }")
                           .arg(theme::SURFACE_2, theme::BORDER, QString::number(theme::RADIUS_SM)));
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(14, 10, 12, 10);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);
    auto* name = label(row, q(preset.label), "body_bold", theme::TEXT);
    // The text column takes the row's spare width; otherwise the grid centres
    // its columns and the row gets wide empty margins on both sides.
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    grid->addWidget(name, 0, 0);
    auto* note = hint_label(row, q(preset.note), theme::TEXT_MUTED, 320);
    // Nested layouts in a scroll area do not ask a wrapping label for its
    // height at its width: say how tall it is, so no line is cut off.
    note->setMinimumHeight(note->heightForWidth(320));
    grid->addWidget(note, 1, 0);
    grid->setColumnStretch(0, 1);
    // The trigger is copied into the handler, which outlives the reference to the preset.
    auto* use = secondary_button(row, "Use", [this, trigger = preset.trigger] { use_preset(trigger); });
    use->setObjectName(q("use_" + preset.trigger));
    use->setFixedWidth(70);
    grid->addWidget(use, 0, 1, 2, 1, Qt::AlignVCenter);
    outer_box->addWidget(row);
    return outer;
}

// --- capture ---

void TriggerPicker::toggle_capture() {
    // A recorder that exists means a capture is running, so the same button starts and cancels it.
    if (recorder_) {
        stop_capture();
        return;
    }
    // Look and texts are set before the start: if start_capture fails, its error message replaces
    // "Listening..." and the button returns to normal. The other way round, the error would be
    // overwritten.
    set_listening_look(true);
    set_status("Listening...", theme::WARN);
    set_warning(QString::fromUtf8("If nothing appears, that button can't be detected \u2014 try another."),
                theme::WARN);
    start_capture();
}

void TriggerPicker::start_capture() {
    // Every capture gets a new number. If number 4 is stopped, capture_id_ moves on to 5, and a
    // report from 4 that is still queued no longer matches.
    const std::uint64_t id = ++capture_id_;
    // Posted to the UI thread; dropped there when this capture has ended, or
    // by the post target when the dialog is gone.
    auto report_detection = [this, target = post_, id](const platform::TriggerClassification& detection) {
        // The detection is copied, since the reference is good only during the recorder's call and
        // the posted function runs later.
        target->post([this, id, detection] { on_detected(id, detection); });
    };
    auto report_status = [this, target = post_, id](const std::string& text) {
        target->post([this, id, text] { on_status(id, text); });
    };
    try {
        // Calling an empty std::function would throw as well, but with a message that tells the
        // user nothing.
        if (!capture_.make_recorder) throw std::runtime_error("trigger capture is not available on this system");
        recorder_ = capture_.make_recorder(std::move(report_detection), std::move(report_status));
        if (!recorder_) throw std::runtime_error("trigger capture is not available on this system");
        // recorder_ is assigned before the start because on_status and on_detected ignore reports
        // while it is null. If start() throws, capture_failed clears it again.
        recorder_->start();
    } catch (const std::exception& e) {
        capture_failed(e.what());
    } catch (...) {
        capture_failed("unknown error");
    }
}

// Serves the two handlers in start_capture. Raising the number also drops reports that were posted
// before the failure, so they cannot replace the error text.
void TriggerPicker::capture_failed(const std::string& error) {
    recorder_.reset();
    ++capture_id_;
    set_listening_look(false);
    set_status(q(util::pyformat("Could not start capture: %s", error)), theme::DANGER);
}

// May be called with no capture running; it then only raises the number and restores the button.
// Preset, save, cancel and the destructor rely on that.
void TriggerPicker::stop_capture() {
    ++capture_id_;  // whatever that recorder still has in flight is dropped
    // Moved out first, so recorder_ is already null while stop() runs, and the recorder is
    // destroyed at the end of this block.
    if (auto recorder = std::move(recorder_)) {
        // An exception is swallowed because the destructor also comes through here, and one
        // leaving a destructor would end the program.
        try {
            recorder->stop();
        } catch (...) {
        }
    }
    if (capture_button_) set_listening_look(false);
}

void TriggerPicker::on_status(std::uint64_t capture, const std::string& text) {
    if (capture != capture_id_ || !recorder_) return;
    set_status(q(text), theme::WARN);
}

void TriggerPicker::on_detected(std::uint64_t capture, const platform::TriggerClassification& detection) {
    // The number rejects reports of an earlier capture; the second test rejects those that arrive
    // when nothing is being recorded.
    if (capture != capture_id_ || !recorder_) return;
    if (capture_.presses_reach_window && platform::flat_form(detection.trigger) == "mouse:left+right" &&
        pointer_on_own_control()) {
        // Every left or right press is reported as the chord, and here the
        // press also reaches this window: it is a click on one of the
        // dialog's own buttons, which will act on its release. Keep
        // listening (a recorder reports only once, so with a fresh one).
        stop_capture();
        // stop_capture has just put the button back to its idle look, and start_capture does not
        // touch it.
        set_listening_look(true);
        start_capture();
        return;
    }
    // The recorder is destroyed here, but the detection lives in the posted function's own copy
    // and can still be read below.
    stop_capture();
    chosen_ = detection.trigger;
    // The keys of a keyboard trigger may still be down now. Without this, their repeats and
    // release would reach the focused control, where Space, for example, presses a button. A mouse
    // trigger leaves no key behind.
    if (!platform::is_mouse_trigger(detection.trigger)) {
        swallow_keys_ = true;
        swallow_timer_->start(1000);
    }
    show_detection(detection);
}

// Decides whether a reported press was meant for the dialog, looking at its buttons and scroll
// bars.
bool TriggerPicker::pointer_on_own_control() const {
    const QPoint pointer = QCursor::pos();
    QList<QWidget*> controls;
    for (auto* b : findChildren<QAbstractButton*>()) controls.append(b);
    for (auto* s : findChildren<QScrollBar*>()) controls.append(s);
    for (QWidget* c : controls) {
        if (!c->isVisible()) continue;
        // A button that is held down counts even if the pointer has since moved off it.
        if (auto* b = qobject_cast<QAbstractButton*>(c); b && b->isDown()) return true;
        // visibleRegion: a Use button scrolled out of the list is not under the pointer.
        if (c->underMouse() || c->visibleRegion().contains(c->mapFromGlobal(pointer))) return true;
    }
    return false;
}

// The filter sees the events of the whole application, so other event types leave at once, and
// keys for other windows pass untouched. While a recorder runs, even Escape is held back here, so
// it does not close the dialog.
bool TriggerPicker::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return QDialog::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return QDialog::eventFilter(watched, event);
    // While capturing, keys are what is being captured, not commands to the dialog.
    if (recorder_) return true;
    if (swallow_keys_) {
        // A held key produces repeated releases marked as auto-repeat; only a real release ends
        // the swallowing. That release is itself still swallowed.
        if (type == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) swallow_keys_ = false;
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// --- choices ---

void TriggerPicker::use_preset(const std::string& trigger) {
    // Ends the capture first, so a detection still on its way cannot replace the preset just
    // picked.
    stop_capture();
    chosen_ = trigger;
    show_detection(platform::triggers::classify_trigger(trigger));
}

// Optional, called by the owner of the dialog. Any value other than "dictate" selects the first
// entry, "command". The store function is kept and runs on save.
void TriggerPicker::offer_hold_choice(const std::string& current, std::function<void(const std::string&)> store) {
    hold_menu_->setCurrentIndex(current == "dictate" ? 1 : 0);
    store_hold_ = std::move(store);
    hold_row_->show();
}

void TriggerPicker::save() {
    stop_capture();
    // Possible when the dialog opened without a trigger and nothing was picked. It stays open, as
    // it does after the failures below.
    if (chosen_.empty()) {
        set_status("Pick or capture a trigger first.", theme::DANGER);
        return;
    }
    // Runs before apply_, so the hold choice is already stored when the trigger is registered. An
    // exception here is ignored and does not keep the trigger from being applied.
    if (store_hold_) {
        try {
            store_hold_(hold_menu_->currentData().toString().toStdString());
        } catch (...) {
        }
    }
    // Without a hook the choice is accepted directly. With one, both an exception and a false
    // result leave the dialog open and saved_ unchanged, so the user can try another trigger.
    if (apply_) {
        bool ok = false;
        try {
            ok = apply_(chosen_);
        } catch (const std::exception& e) {
            set_status(q(util::pyformat("Could not apply: %s", e.what())), theme::DANGER);
            return;
        } catch (...) {
            set_status("Could not apply: unknown error", theme::DANGER);
            return;
        }
        if (!ok) {
            set_status("That trigger could not be registered. Try another.", theme::DANGER);
            return;
        }
    }
    // Set just before closing, so after the dialog ends a value in saved_ means that the trigger
    // was accepted; reject() clears it.
    saved_ = chosen_;
    accept();
}

// Overrides the QDialog slot that Escape and closing the window also lead to, so those end the
// capture just as the Cancel button does.
void TriggerPicker::reject() {
    stop_capture();
    saved_.reset();
    QDialog::reject();
}

// --- display ---

void TriggerPicker::show_detection(const std::optional<platform::TriggerClassification>& detection) {
    if (!detection) {
        set_status("Detected: (none yet)", theme::TEXT_MUTED);
        set_warning("", theme::WARN);
        return;
    }
    std::string shown = detection->label;
    // Falls back from the label to the raw trigger and then to "(none)", so the line does not end
    // in a blank.
    if (shown.empty()) shown = detection->trigger;
    if (shown.empty()) shown = "(none)";
    if (detection->clean) {
        set_status(q(util::pyformat("Detected:  %s  \u2713", shown)), theme::OK);
        set_warning(QString::fromUtf8("Clean choice \u2014 no conflicts expected."), theme::TEXT_MUTED);
    } else {
        set_status(q(util::pyformat("Detected:  %s  \u26A0", shown)), theme::WARN);
        // The trigger's own warning is preferred; a missing or empty one gives way to the general
        // sentence.
        set_warning(detection->warning && !detection->warning->empty()
                        ? q(*detection->warning)
                        : QString("This trigger can conflict with normal mouse/keyboard use."),
                    theme::WARN);
    }
}

void TriggerPicker::set_status(const QString& text, const QString& colour) {
    status_->setText(text);
    status_->setStyleSheet(QString("color: %1;").arg(colour));
    // The colour is kept next to the style text, so it can be read without parsing the stylesheet.
    status_colour_ = colour;
}

void TriggerPicker::set_warning(const QString& text, const QString& colour) {
    warning_->setText(text);
    warning_->setStyleSheet(QString("color: %1;").arg(colour));
    // The card keeps room for every line of it; the preset list gives way.
    warning_->setMinimumHeight(text.isEmpty() ? 0 : warning_->heightForWidth(WARNING_WRAP));
    warning_colour_ = colour;
}

// The kind selects the matching rule of the application's stylesheet: amber while listening, the
// accent colour otherwise.
void TriggerPicker::set_listening_look(bool listening) {
    capture_button_->setText(listening ? LISTENING_TEXT : CAPTURE_TEXT);
    set_button_kind(capture_button_, listening ? "warn" : "accent");
}

void TriggerPicker::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the first showing centres the dialog; after that it keeps the place the user gave it.
    if (centred_) return;
    centred_ = true;
    // Once the window manager has placed both windows.
    QTimer::singleShot(10, this, [this] { centre_over_parent(); });
}

// A parent at x = 100 that is 1000 wide puts the 540 px dialog at 100 + 230 = 330. One at x = -400
// and 600 wide would give -370, which is raised to 0 so that the left edge is not cut off. Without
// a parent the position is left alone.
void TriggerPicker::centre_over_parent() {
    QWidget* p = parentWidget();
    if (!p) return;
    const QRect over = p->window()->frameGeometry();
    move(std::max(0, over.x() + (over.width() - width()) / 2), std::max(0, over.y() + (over.height() - height()) / 2));
}

}  // namespace loquanta::ui
