#pragma once
// One-click set-up of the local AI runtime: find (or, on Windows, install)
// Ollama, start its server, pull a model, reporting progress as text lines.
//
// Every operation blocks the calling thread (a pull can take many minutes:
// run it on a worker thread) and never throws: failures are false or a
// SetupResult with ok == false and the message the user reads. The server is
// the one the configuration names (`ollama_url`); a started server and an
// installed Ollama outlive the application on purpose.

#include "ai/installer_host.hpp"
#include "core/config.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::ai {

inline constexpr std::string_view OLLAMA_URL = "http://127.0.0.1:11434";
inline constexpr std::string_view OLLAMA_INSTALLER_URL = "https://ollama.com/download/OllamaSetup.exe";
inline constexpr std::string_view OLLAMA_DOWNLOAD_PAGE = "https://ollama.com/download";
// The model pulled when the caller has no recommendation.
inline constexpr std::string_view DEFAULT_SETUP_MODEL = "qwen2.5:3b";

struct SetupResult {
    bool ok = false;
    std::string message;
};

// One progress line for the user.
using SetupProgress = std::function<void(const std::string& line)>;
// A pull's progress: the fraction of the current layer when the server says
// how big it is, and the server's status text.
using PullProgress = std::function<void(std::optional<double> fraction, const std::string& status)>;

// Knobs of the set-up; the defaults are the product's. Tests shorten the
// waits and point the installer download at a loopback server.
struct SetupOptions {
    std::string installer_url{OLLAMA_INSTALLER_URL};
    std::string ca_bundle;  // empty: the process default

    int server_polls = 20;  // after starting "ollama serve"
    std::chrono::milliseconds poll_interval{500};
    // A pull that sends nothing for this long has stalled: it fails instead
    // of waiting forever (a healthy pull reports several times a second).
    double pull_stall_seconds = 120.0;
    int install_lookups = 30;  // looking for the executable after the installer ran
    std::chrono::milliseconds lookup_interval{1000};

    // Whether Ollama may be installed automatically (Windows builds); tests
    // switch it on to drive that path with a scripted installer host.
    bool can_install = INSTALLER_SUPPORTED;
    std::shared_ptr<InstallerHost> installer_host;  // null: the platform's own
};

class OllamaSetup {
public:
    explicit OllamaSetup(SetupOptions options = {});

    // The Ollama executable: the Windows install locations, then "ollama" on the search path.
    std::optional<std::filesystem::path> ollama_exe() const;

    // GET url + "/api/tags" answered 200 within `timeout` seconds.
    bool server_up(std::string_view url = OLLAMA_URL, double timeout = 2.0) const;

    // Starts "ollama serve" when the (local) server is not up and polls until it answers.
    bool ensure_server(std::string_view url = OLLAMA_URL) const;

    // Whether the server lists `model` ("llama3" also matches "llama3:latest").
    bool model_installed(std::string_view model, std::string_view url = OLLAMA_URL) const;

    // Finds Ollama, or installs it where that is supported.
    SetupResult install_ollama(const SetupProgress& progress = {}) const;

    // Pulls `model` through the server, reading its streamed progress.
    SetupResult pull_model(std::string_view model, const PullProgress& progress = {},
                           std::string_view url = OLLAMA_URL) const;

    // The whole set-up against the configured server; on success the AI
    // availability cache is emptied so AI editing works at once.
    SetupResult setup(std::string_view model, const SetupProgress& progress, const core::Config& cfg) const;

private:
    SetupResult install_from_download(const SetupProgress& progress) const;

    SetupOptions options_;
};

// Whether a listed tag satisfies a requested one: the same tag, the tag with
// ":latest", or a tag of the same name that starts with the requested text.
bool tag_matches(std::string_view requested, std::string_view listed);

// The same operations with the product's settings.
std::optional<std::filesystem::path> ollama_exe();
bool server_up(std::string_view url = OLLAMA_URL, double timeout = 2.0);
bool ensure_server(std::string_view url = OLLAMA_URL);
bool model_installed(std::string_view model, std::string_view url = OLLAMA_URL);
SetupResult install_ollama(const SetupProgress& progress = {});
SetupResult pull_model(std::string_view model, const PullProgress& progress = {}, std::string_view url = OLLAMA_URL);
SetupResult setup(std::string_view model, const SetupProgress& progress, const core::Config& cfg);

}  // namespace loquanta::ai
