#pragma once
// Which program owns the foreground window. Only Windows can say; elsewhere
// both queries give null, so history records carry no source application and
// the "Default" mode applies.

#include <optional>
#include <string>

namespace loquanta::personal {

// Lower-case file name of the foreground window's executable ("slack.exe"), or null.
std::optional<std::string> get_foreground_exe();

// File name of the foreground window's executable as the system spells it, or
// null: the source application recorded with a history entry.
std::optional<std::string> detect_source_app();

}  // namespace loquanta::personal
