/*
 * Hands the process arguments to main_entry with the Gui frontend and returns its result as the
 * exit status.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) {
    return loquanta::app::main_entry(argc, argv, loquanta::app::Frontend::Gui);
}
