#pragma once
// Cleaning log text before it leaves the machine in a bug report.

#include <string>
#include <string_view>

namespace loquanta::support {

// Removes the dictated phrases that log lines quote (rejected, unrecognised
// and command utterances, AI edit instructions, learned rules), API-key-shaped
// strings (and `secret` itself when given) and e-mail addresses, and applies
// scrub_paths.
std::string scrub_log_text(std::string_view text, std::string_view secret = "", std::string_view home = "");

// Writes the home folder (`home`, else the user's own) as "~" and replaces the
// names of audio and video files with a placeholder.
std::string scrub_paths(std::string_view text, std::string_view home = "");

}  // namespace loquanta::support
