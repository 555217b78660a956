#pragma once
// Handing a link (mailto:, https:) to the desktop's default handler.

#include <string>

namespace loquanta::support {

// True when the desktop accepted the link. On Linux the opener (xdg-open) runs
// in its own session without a shell; an opener still running after a few
// seconds (some stay in the foreground with the program they started) counts
// as accepted and is left running, never killed.
bool open_with_desktop(const std::string& url);

}  // namespace loquanta::support
