#pragma once
// Notices: a message box on Windows, a printed line elsewhere.

#include <string>

namespace loquanta::app {

// Shows "title: message". Never throws.
void _notify(const std::string& title, const std::string& message);

}  // namespace loquanta::app
