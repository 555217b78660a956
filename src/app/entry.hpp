#pragma once
// Process entry shared by the two executables: `parlino` (the window by
// default) and `parlino-cli` (the background runtime by default).

#include "app/background_runtime.hpp"

#include <string>
#include <vector>

namespace loquanta::app {

enum class Frontend { Gui, Background };

// Dispatches on the flags ("--version"/"-V", "--background"/"--headless");
// returns the exit code.
int main_entry(const std::vector<std::string>& args, Frontend default_frontend);

int run_gui();

}  // namespace loquanta::app
