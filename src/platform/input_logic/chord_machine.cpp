#include "platform/input_logic/chord_machine.hpp"

#include <cstdlib>
#include <stdexcept>

namespace loquanta::platform {

std::string_view chord_button_name(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return "left";
        case MouseButton::Right: return "right";
        case MouseButton::Middle: return "middle";
    }
    return "left";
}

std::optional<std::pair<MouseButton, MouseButton>> parse_chord_buttons(std::string_view flat) {
    constexpr std::string_view PREFIX = "mouse:";
    if (flat.substr(0, PREFIX.size()) != PREFIX || flat.find('+') == std::string_view::npos) return std::nullopt;
    std::vector<MouseButton> buttons;
    std::string_view rest = flat.substr(PREFIX.size());
    while (true) {
        const std::size_t plus = rest.find('+');
        const std::string_view piece = rest.substr(0, plus);
        if (!piece.empty()) {
            if (piece == "left") buttons.push_back(MouseButton::Left);
            else if (piece == "right") buttons.push_back(MouseButton::Right);
            else if (piece == "middle" || piece == "wheel" || piece == "scroll" || piece == "scrollwheel")
                buttons.push_back(MouseButton::Middle);
            else return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        rest = rest.substr(plus + 1);
    }
    if (buttons.size() != 2 || buttons[0] == buttons[1]) return std::nullopt;
    return std::make_pair(buttons[0], buttons[1]);
}

ChordMachine::ChordMachine(ChordPort& port, std::set<MouseButton> buttons, double chord_window_s)
    : port_(port), buttons_(std::move(buttons)), chord_window_s_(chord_window_s) {}

HookVerdict ChordMachine::handle(const MouseEvent& event) {
    if (event.injected) return HookVerdict::Pass;  // our own replays among them
    std::lock_guard lock(mutex_);
    switch (event.kind) {
        case MouseEventKind::Down:
            if (!buttons_.contains(event.button)) return HookVerdict::Pass;
            return on_down(event.button, event.x, event.y);
        case MouseEventKind::Up:
            if (!buttons_.contains(event.button)) return HookVerdict::Pass;
            return on_up(event.button);
        case MouseEventKind::Move:
            if (pending_ && (std::abs(event.x - pending_->x) > CHORD_MOVE_THRESHOLD_PX ||
                             std::abs(event.y - pending_->y) > CHORD_MOVE_THRESHOLD_PX)) {
                commit_pending();  // a drag: start it now
            }
            return HookVerdict::Pass;
        case MouseEventKind::Other:
            break;
    }
    return HookVerdict::Pass;
}

void ChordMachine::timer_expired(ChordTimer timer, std::uint64_t token) {
    std::lock_guard lock(mutex_);
    // A timer that ran out just as its press was resolved on the hook thread
    // must not act on the press that follows (or replay a press without its
    // release): only the latest arming counts.
    if (tokens_[timer] != token) return;
    ++tokens_[timer];
    if (timer == ChordTimer::Chord) {
        if (pending_) commit_pending();
    } else {
        on_hold_expired();
    }
}

void ChordMachine::stop() {
    std::lock_guard lock(mutex_);
    cancel(ChordTimer::Chord);
    cancel(ChordTimer::Hold);
    pending_.reset();
    owed_up_.clear();
    on_stop();
}

HookVerdict ChordMachine::on_up(MouseButton button) {
    if (pending_ && pending_->button == button) {
        clear_pending();
        port_.synthesize(button, true);  // the click, late but whole
        port_.synthesize(button, false);
        return HookVerdict::Suppress;
    }
    if (owed_up_.erase(button) > 0) return HookVerdict::Suppress;
    return HookVerdict::Pass;
}

void ChordMachine::make_pending(MouseButton button, int x, int y) {
    pending_ = Pending{button, x, y};
    arm(ChordTimer::Chord, chord_window_s_);
}

void ChordMachine::clear_pending() {
    pending_.reset();
    cancel(ChordTimer::Chord);
}

void ChordMachine::commit_pending() {
    if (!pending_) return;
    const MouseButton button = pending_->button;
    clear_pending();
    port_.synthesize(button, true);
}

void ChordMachine::arm(ChordTimer timer, double seconds) { port_.arm_timer(timer, seconds, ++tokens_[timer]); }

void ChordMachine::cancel(ChordTimer timer) {
    ++tokens_[timer];
    port_.cancel_timer(timer);
}

void ChordMachine::fire(const TriggerCallback& callback, std::string_view where) {
    if (!callback) return;
    try {
        callback();
    } catch (...) {
        port_.callback_failed(where, std::current_exception());
    }
}

namespace {

std::set<MouseButton> pair_of(MouseButton a, MouseButton b) {
    if (a == b) throw std::invalid_argument("a chord needs two different buttons");
    return {a, b};
}

}  // namespace

HoldForwardChord::HoldForwardChord(ChordPort& port, MouseButton a, MouseButton b, TriggerCallback callback)
    : ChordMachine(port, pair_of(a, b), CHORD_WINDOW_S), a_(a), b_(b), callback_(std::move(callback)) {}

HookVerdict HoldForwardChord::on_down(MouseButton button, int x, int y) {
    if (!pending_) {
        make_pending(button, x, y);
        return HookVerdict::Suppress;
    }
    if (pending_->button == button) {
        commit_pending();  // a second press of the same button: not a chord
        return HookVerdict::Pass;
    }
    clear_pending();
    owed_up_.insert(a_);
    owed_up_.insert(b_);
    fire(callback_, "Mouse-chord callback error:");
    return HookVerdict::Suppress;
}

MultiChord::MultiChord(ChordPort& port, std::vector<Chord> chords)
    : ChordMachine(port, all_buttons(chords), CHORD_WINDOW_S), chords_(std::move(chords)) {}

std::set<MouseButton> MultiChord::all_buttons(const std::vector<Chord>& chords) {
    if (chords.empty()) throw std::invalid_argument("no chords to watch");
    std::set<MouseButton> buttons;
    for (const auto& chord : chords) buttons.merge(pair_of(chord.a, chord.b));
    return buttons;
}

const TriggerCallback* MultiChord::callback_for(MouseButton first, MouseButton second) const {
    for (const auto& chord : chords_) {
        if ((chord.a == first && chord.b == second) || (chord.a == second && chord.b == first)) return &chord.callback;
    }
    return nullptr;
}

HookVerdict MultiChord::on_down(MouseButton button, int x, int y) {
    if (pending_) {
        if (const TriggerCallback* callback = callback_for(pending_->button, button);
            callback != nullptr && pending_->button != button) {
            owed_up_.insert(pending_->button);
            owed_up_.insert(button);
            clear_pending();
            fire(*callback, "Mouse-chord callback error:");
            return HookVerdict::Suppress;
        }
        commit_pending();  // not a registered pair: this press may start one
    }
    make_pending(button, x, y);
    return HookVerdict::Suppress;
}

TapHoldChord::TapHoldChord(ChordPort& port, MouseButton a, MouseButton b, TriggerCallback on_tap,
                           TriggerCallback on_hold_start, TriggerCallback on_hold_end,
                           std::optional<double> hold_seconds)
    : ChordMachine(port, pair_of(a, b), TAP_HOLD_CHORD_WINDOW_S),
      a_(a),
      b_(b),
      on_tap_(std::move(on_tap)),
      on_hold_start_(std::move(on_hold_start)),
      on_hold_end_(std::move(on_hold_end)),
      hold_s_(hold_seconds && *hold_seconds > 0 ? *hold_seconds : DEFAULT_HOLD_S) {}

HookVerdict TapHoldChord::on_down(MouseButton button, int x, int y) {
    if (pending_ && pending_->button != button) {
        clear_pending();
        owed_up_.insert(a_);
        owed_up_.insert(b_);
        chord_active_ = true;
        hold_fired_ = false;
        arm(ChordTimer::Hold, hold_s_);
        return HookVerdict::Suppress;
    }
    if (pending_) commit_pending();
    make_pending(button, x, y);
    return HookVerdict::Suppress;
}

HookVerdict TapHoldChord::on_up(MouseButton button) {
    if (chord_active_) {
        cancel(ChordTimer::Hold);
        chord_active_ = false;
        owed_up_.erase(button);
        if (hold_fired_) fire(on_hold_end_, "Chord callback error:");
        else fire(on_tap_, "Chord callback error:");
        return HookVerdict::Suppress;
    }
    return ChordMachine::on_up(button);
}

void TapHoldChord::on_hold_expired() {
    if (!chord_active_ || hold_fired_) return;
    hold_fired_ = true;
    fire(on_hold_start_, "Chord callback error:");
}

void TapHoldChord::on_stop() {
    chord_active_ = false;
    hold_fired_ = false;
}

}  // namespace loquanta::platform
