#pragma once
// Where the programs' own messages go when they were started from a terminal.

namespace loquanta::app {

// Joins the parent's console when the program has none of its own (Windows:
// the background runtime is a windowed program); elsewhere nothing to do.
void attach_console();

}  // namespace loquanta::app
