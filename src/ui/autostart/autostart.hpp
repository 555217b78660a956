#pragma once
// Start at login: a per-user entry that launches the background runtime
// (the executable with --background), never the window. Windows writes the
// "Parlino" value of the per-user Run key; Linux writes an XDG autostart
// desktop entry; elsewhere both operations do nothing and report false.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace loquanta::ui::autostart {

class AutostartBackend {
public:
    virtual ~AutostartBackend() = default;
    virtual bool is_enabled() = 0;
    // Never throws; a missing entry counts as removed.
    virtual bool set_enabled(bool enabled) = 0;
};

// The current platform's backend, launching `executable` (our own by default).
std::unique_ptr<AutostartBackend> make_autostart(std::optional<std::filesystem::path> executable = std::nullopt);

bool is_enabled();
bool set_enabled(bool enabled);

// Linux: $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and the entry in it.
std::filesystem::path xdg_autostart_dir();
inline constexpr const char* XDG_ENTRY_NAME = "parlino.desktop";
// The desktop entry's Exec value: the executable quoted as the desktop-entry
// rules require, then --background. Empty when the path cannot be written
// safely (a line break or another control character).
std::string desktop_exec_line(const std::filesystem::path& executable);
std::unique_ptr<AutostartBackend> make_xdg_autostart(std::filesystem::path dir, std::filesystem::path executable);

}  // namespace loquanta::ui::autostart
