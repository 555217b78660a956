#pragma once
// Where per-user data goes on this system (constants_posix.cpp, constants_windows.cpp).

#include <filesystem>

namespace loquanta::core {

// The folder the data directory is made in: LOCALAPPDATA on Windows,
// XDG_DATA_HOME elsewhere, each with its home-relative default.
std::filesystem::path data_root();

}  // namespace loquanta::core
