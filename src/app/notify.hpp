#pragma once
// Notices: a message box on Windows, a printed line elsewhere.

#include <string>

namespace loquanta::app {

// Shows "title: message". Never throws.
void _notify(const std::string& title, const std::string& message);

// Returns once every notice shown so far has been dismissed (a message box
// stays up after its caller went on); at once where notices are printed.
// Exit paths call it, so the process ends only after the user read them.
void wait_for_notices();

}  // namespace loquanta::app
