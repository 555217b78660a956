#pragma once
// What the automatic Ollama install needs from the operating system: keeping
// the downloaded installer unchanged from its signature check until it runs,
// the code-signature check itself, and running the installer to its end.
// Only Windows has a real host; elsewhere nothing verifies, so nothing runs.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace loquanta::ai {

#ifdef _WIN32
inline constexpr bool INSTALLER_SUPPORTED = true;
#else
inline constexpr bool INSTALLER_SUPPORTED = false;
#endif

// The publisher the installer's code signature must name (a setting of the build).
#ifndef LOQUANTA_OLLAMA_PUBLISHER
#define LOQUANTA_OLLAMA_PUBLISHER "Ollama Inc."
#endif
inline constexpr const char* OLLAMA_PUBLISHER = LOQUANTA_OLLAMA_PUBLISHER;

struct InstallerRun {
    bool started = false;
    int exit_code = -1;
    std::string error;  // why it could not be started
};

class InstallerHost {
public:
    virtual ~InstallerHost() = default;

    // Opens the file so that nobody can write to it while the returned hold
    // lives; null (with `error`) when that is impossible.
    virtual std::shared_ptr<void> hold_against_writers(const std::filesystem::path& file, std::string& error) = 0;

    // Whether the file carries a valid code signature issued to OLLAMA_PUBLISHER.
    virtual bool signature_verified(const std::filesystem::path& file) = 0;

    // Runs the installer without a console window and waits for it to end.
    virtual InstallerRun run_and_wait(const std::filesystem::path& file, const std::vector<std::string>& args) = 0;
};

// The host of this platform.
std::shared_ptr<InstallerHost> make_installer_host();

}  // namespace loquanta::ai
