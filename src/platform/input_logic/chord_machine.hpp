#pragma once
// The state machines behind the two-button mouse chords, free of any
// operating system: the hook feeds them events under their lock and acts on
// the verdict; timers and click synthesis go through a ChordPort.
//
// Hold-and-forward: the first press of a chord button is withheld for a short
// window. The other button within the window completes the chord (both
// presses and both releases swallowed, the callback fires); the same button's
// release replays the whole click; the window running out or the cursor
// moving more than six pixels commits the press (replayed as a press alone,
// its real release then passes). Only a release whose press was withheld is
// ever swallowed, so no button can stay stuck down.

#include "platform/input_logic/chord_port.hpp"
#include "platform/input_logic/mouse_event.hpp"
#include "platform/trigger_callback.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace loquanta::platform {

inline constexpr double CHORD_WINDOW_S = 0.06;
inline constexpr double TAP_HOLD_CHORD_WINDOW_S = 0.22;
inline constexpr double DEFAULT_HOLD_S = 0.7;
inline constexpr int CHORD_MOVE_THRESHOLD_PX = 6;  // per axis, strictly more than

class ChordMachine {
public:
    virtual ~ChordMachine() = default;
    ChordMachine(const ChordMachine&) = delete;
    ChordMachine& operator=(const ChordMachine&) = delete;

    // One event from the hook. Injected events pass untouched.
    HookVerdict handle(const MouseEvent& event);
    // A timer armed through the port ran out. A stale expiry (the timer was
    // cancelled or re-armed since) does nothing.
    void timer_expired(ChordTimer timer, std::uint64_t token);
    // Cancels the timers and forgets the pending press and owed releases.
    void stop();

    // The buttons whose events this machine looks at.
    const std::set<MouseButton>& buttons() const { return buttons_; }
    // For the hook's own bookkeeping under the same lock as the machine.
    std::recursive_mutex& mutex() { return mutex_; }

protected:
    ChordMachine(ChordPort& port, std::set<MouseButton> buttons, double chord_window_s);

    struct Pending {
        MouseButton button;
        int x;
        int y;
    };

    virtual HookVerdict on_down(MouseButton button, int x, int y) = 0;
    virtual HookVerdict on_up(MouseButton button);
    virtual void on_hold_expired() {}
    virtual void on_stop() {}

    void make_pending(MouseButton button, int x, int y);
    void clear_pending();
    // Replays the withheld press alone; the real release will follow.
    void commit_pending();
    void arm(ChordTimer timer, double seconds);
    void cancel(ChordTimer timer);
    void fire(const TriggerCallback& callback, std::string_view where);

    ChordPort& port_;
    std::optional<Pending> pending_;
    std::set<MouseButton> owed_up_;

private:
    std::recursive_mutex mutex_;
    std::set<MouseButton> buttons_;
    double chord_window_s_;
    std::map<ChordTimer, std::uint64_t> tokens_;
};

// One chord of two buttons (MouseChordHook).
class HoldForwardChord : public ChordMachine {
public:
    HoldForwardChord(ChordPort& port, MouseButton a, MouseButton b, TriggerCallback callback);

protected:
    HookVerdict on_down(MouseButton button, int x, int y) override;

private:
    MouseButton a_;
    MouseButton b_;
    TriggerCallback callback_;
};

// Several chords, possibly sharing a button, on one hook (MultiChordHook).
class MultiChord : public ChordMachine {
public:
    struct Chord {
        MouseButton a;
        MouseButton b;
        TriggerCallback callback;
    };
    MultiChord(ChordPort& port, std::vector<Chord> chords);

protected:
    HookVerdict on_down(MouseButton button, int x, int y) override;

private:
    static std::set<MouseButton> all_buttons(const std::vector<Chord>& chords);
    const TriggerCallback* callback_for(MouseButton first, MouseButton second) const;

    std::vector<Chord> chords_;
};

// A chord that fires on_tap when released quickly and on_hold_start /
// on_hold_end when held (TapHoldChordHook). The second button may follow a
// beat later than in the plain chord.
class TapHoldChord : public ChordMachine {
public:
    TapHoldChord(ChordPort& port, MouseButton a, MouseButton b, TriggerCallback on_tap,
                 TriggerCallback on_hold_start, TriggerCallback on_hold_end, std::optional<double> hold_seconds);

    double hold_seconds() const { return hold_s_; }

protected:
    HookVerdict on_down(MouseButton button, int x, int y) override;
    HookVerdict on_up(MouseButton button) override;
    void on_hold_expired() override;
    void on_stop() override;

private:
    MouseButton a_;
    MouseButton b_;
    TriggerCallback on_tap_;
    TriggerCallback on_hold_start_;
    TriggerCallback on_hold_end_;
    double hold_s_;
    bool chord_active_ = false;
    bool hold_fired_ = false;
};

}  // namespace loquanta::platform
