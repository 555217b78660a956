#include "app/entry.hpp"

int main(int argc, char** argv) {
    return loquanta::app::main_entry({argv + 1, argv + argc}, loquanta::app::Frontend::Gui);
}
