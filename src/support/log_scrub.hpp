#pragma once
// Cleaning log text before it leaves the machine in a bug report.

#include <string>
#include <string_view>

namespace loquanta::support {

// Removes the dictated phrases that log lines quote (rejected, unrecognised
// and command utterances, AI edit instructions, learned rules), API-key-shaped
// strings (and `secret` itself when given) and e-mail addresses.
std::string scrub_log_text(std::string_view text, std::string_view secret = "");

}  // namespace loquanta::support
