#pragma once
// The fixed vocabulary of the application: names, the per-user data directory
// and the files in it, engine states, control commands, sample rates.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace loquanta::core {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_NAME = "Parlino";          // data directory, credential store
inline constexpr std::string_view APP_DISPLAY_NAME = "Loquanta";  // everything the user reads
inline constexpr std::string_view APP_VERSION = "1.1.0";

// Engine states and the labels callbacks, tray and window show.
inline constexpr std::string_view IDLE = "IDLE";
inline constexpr std::string_view RECORDING = "RECORDING";
inline constexpr std::string_view TRANSCRIBING = "TRANSCRIBING";
// The label of a state; a state without a label shows as its name in lower case.
std::string state_label(std::string_view state);

// Texts put on the engine's control queue.
inline constexpr std::string_view CMD_STOP = "STOP";
inline constexpr std::string_view CMD_STOP_STREAM = "STOP_STREAM";
inline constexpr std::string_view CMD_STOP_COMMAND = "STOP_COMMAND";
inline constexpr std::string_view CMD_STOP_PREVIEW = "STOP_PREVIEW";

inline constexpr std::string_view SINGLETON_MUTEX = "Global\\ParlinoSingleton";

inline constexpr std::array<int, 7> VALID_SAMPLE_RATES = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// The per-user data directory, computed from the environment on first use:
// $XDG_DATA_HOME/Parlino or ~/.local/share/Parlino (on Windows
// %LOCALAPPDATA%\Parlino or ~\AppData\Local\Parlino).
const fs::path& DATA_DIR();
fs::path CONFIG_PATH();
fs::path LOG_PATH();
fs::path MODELS_DIR();
fs::path RECORDINGS_DIR();
fs::path HISTORY_PATH();
fs::path CORRECTIONS_PATH();
fs::path PERSONAL_VOCAB_PATH();
fs::path SNIPPETS_PATH();
fs::path MODES_PATH();

// Computes the data directory from the current environment again. Only tests
// call this, to point a process at a scratch directory.
void recompute_data_dir_for_testing();

fs::path home_dir();

}  // namespace loquanta::core
