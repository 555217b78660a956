#pragma once
// The one look of every window: colours, radii and the engine-state display.
// Presentation only; nothing here reads the configuration.

#include <string_view>

namespace loquanta::ui::theme {

inline constexpr const char* BG = "#0f1419";
inline constexpr const char* SURFACE = "#171d26";
inline constexpr const char* SURFACE_2 = "#1f2731";
inline constexpr const char* SURFACE_3 = "#2a3340";
inline constexpr const char* BORDER = "#2b333f";
inline constexpr const char* ACCENT = "#2dd4bf";
inline constexpr const char* ACCENT_DARK = "#14b8a6";
inline constexpr const char* ACCENT_SOFT = "#0e3b38";
inline constexpr const char* TEXT = "#e8edf2";
inline constexpr const char* TEXT_MUTED = "#9aa6b2";
inline constexpr const char* TEXT_FAINT = "#5f6b78";
inline constexpr const char* OK = "#34d399";
inline constexpr const char* WARN = "#f59e0b";
inline constexpr const char* DANGER = "#ef4444";
inline constexpr const char* INFO = "#38bdf8";

// Fixed colours beside the palette.
inline constexpr const char* ON_ACCENT = "#06201d";      // dark text on ACCENT
inline constexpr const char* ON_WARN = "#231a00";        // dark text on WARN
inline constexpr const char* WARN_HOVER = "#d98c08";
inline constexpr const char* ON_OK = "#06231a";
inline constexpr const char* ON_TIER = "#04222e";
inline constexpr const char* DANGER_HOVER = "#3a1f23";
inline constexpr const char* DANGER_BORDER = "#5a2a2e";
inline constexpr const char* IDLE_DOT = "#39424f";

inline constexpr int RADIUS = 12;
inline constexpr int RADIUS_SM = 8;

struct StateDisplay {
    const char* colour;
    const char* title;
};

// STATE_COLORS: "idle", "recording", "transcribing"; any other label shows as idle.
StateDisplay state_display(std::string_view label);

// Model recommendation tiers.
const char* tier_color(std::string_view tier);
std::string_view tier_label(std::string_view tier);

}  // namespace loquanta::ui::theme
