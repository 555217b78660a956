#pragma once
// What a chord state machine needs from the world around it: click synthesis,
// one-shot timers and a place to report a throwing callback. The Windows hook
// implements it over SendInput and a timer thread; tests implement it with a
// script of events and a clock of their own.

#include "platform/input_logic/mouse_event.hpp"

#include <cstdint>
#include <exception>
#include <string_view>

namespace loquanta::platform {

enum class ChordTimer { Chord, Hold };

class ChordPort {
public:
    virtual ~ChordPort() = default;

    // Injects one synthetic press or release of the button.
    virtual void synthesize(MouseButton button, bool down) = 0;
    // Starts the one-shot timer, replacing a running one; when it expires the
    // owner calls ChordMachine::timer_expired(timer, token).
    virtual void arm_timer(ChordTimer timer, double seconds, std::uint64_t token) = 0;
    virtual void cancel_timer(ChordTimer timer) = 0;
    // A trigger callback threw; `where` is the log text that introduces the error.
    virtual void callback_failed(std::string_view where, std::exception_ptr error) = 0;
};

}  // namespace loquanta::platform
