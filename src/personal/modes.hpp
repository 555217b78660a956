#pragma once
// Per-application modes ("modes.json"): while the foreground application is
// one of a mode's executables, recognition uses that mode's prompt. The list
// is ordered; a mode with no apps is a catch-all, and a mode named "Default"
// always exists. Nothing here throws; logging goes to "parlino.modes".
//
// Mode objects: {"name", "enabled", "apps", "prompt", "tone"} (further
// members are kept).

#include "util/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::personal {

using util::Json;

// Fresh copies of the four built-in modes: Default, Email, Chat/Slack, Code.
Json BUILTIN_MODES();
// A fresh copy of the built-in "Default" mode.
Json _FALLBACK_MODE();

std::filesystem::path modes_path();

// The valid modes of the file, never empty and always with a "Default" mode.
// A missing or empty file gives the built-in modes (written there when `seed`);
// a corrupt file gives them too and is left untouched.
Json load_modes(const std::filesystem::path& path, bool seed = true);
// Saves the list (anything else as an empty array); false on failure.
bool save_modes(const std::filesystem::path& path, const Json& modes);

// The first enabled mode listing the executable (case-insensitive); otherwise
// the first enabled catch-all; otherwise the first "Default", enabled or not;
// otherwise the fallback. Never null.
Json resolve_mode(const std::optional<std::string>& foreground_exe, const Json& modes);

bool _valid_mode(const Json& entry);

}  // namespace loquanta::personal
