#include "ui/theme/palette.hpp"

namespace loquanta::ui::theme {

StateDisplay state_display(std::string_view label) {
    if (label == "recording") return {DANGER, "Recording"};
    if (label == "transcribing") return {WARN, "Transcribing"};
    return {IDLE_DOT, "Idle"};
}

const char* tier_color(std::string_view tier) {
    if (tier == "recommended") return ACCENT;
    if (tier == "max") return INFO;
    return TEXT_MUTED;
}

std::string_view tier_label(std::string_view tier) {
    if (tier == "recommended") return "Recommended for your PC";
    if (tier == "max") return "Max accuracy";
    if (tier == "light") return "Lightest / fastest";
    return tier;
}

}  // namespace loquanta::ui::theme
