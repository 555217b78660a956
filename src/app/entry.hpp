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
int main_entry(int argc, char** argv, Frontend default_frontend);

// The window; without a display it says so in one line and returns 1.
int run_gui(int argc, char** argv);

// "parlino" or "parlino-cli", as the usage names the program.
const char* program_name(Frontend frontend);

}  // namespace loquanta::app
