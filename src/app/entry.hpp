#pragma once
// Process entry shared by the two executables: `parlino` (the window by
// default) and `parlino-cli` (the background runtime by default).

#include "app/background_runtime.hpp"

#include <string>
#include <vector>

namespace loquanta::app {

enum class Frontend { Gui, Background };

// Dispatches on the flags ("--version"/"-V", "--help"/"-h",
// "--background"/"--headless"); any other argument is refused with the usage
// and exit code 2. Returns the exit code.
int main_entry(const std::vector<std::string>& args, Frontend default_frontend);

int run_gui();

// "parlino" or "parlino-cli", as the usage names the program.
const char* program_name(Frontend frontend);

}  // namespace loquanta::app
