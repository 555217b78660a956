#pragma once
// The paste keystroke on macOS: the chord (Cmd+V by default) posted as Quartz
// keyboard events at the HID level, with an in-process keyboard controller
// (the same keys posted one by one through the session's event source) as
// the fall-back.

#include "platform/macos/mac_bridge.hpp"
#include "platform/paster.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace loquanta::platform::macos {

// What a chord text stands for, worked out again on every change.
struct PasteChord {
    std::string text;                 // as given, or "cmd+v" when given empty
    std::vector<std::string> tokens;  // split at "+", trimmed, lower-cased, empty ones dropped
    std::uint64_t flags = 0;          // the OR of the modifier tokens' Quartz flags
    std::string key = "v";            // the last token that is not a modifier
    std::uint16_t key_code = 9;       // "insert" 114, anything else the V key (9)

    static PasteChord parse(const std::string& chord);
};

class MacPaster : public Paster {
public:
    explicit MacPaster(MacBridgePtr bridge);

    void paste() override;
    void set_chord(const std::string& chord) override { chord_ = PasteChord::parse(chord); }
    const PasteChord& chord() const { return chord_; }

private:
    bool post_with_quartz();
    void press_with_controller();

    MacBridgePtr bridge_;
    PasteChord chord_ = PasteChord::parse("cmd+v");
};

}  // namespace loquanta::platform::macos
