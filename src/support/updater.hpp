#pragma once
// Update checks against the maker's manifest ("latest.json") and the verified
// installer hand-off. Nothing here throws into its callers: failures are
// null, false or an "error" result, logged on "parlino.updater".

#include "core/config.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace loquanta::support {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_MANIFEST_URL = "https://updates.loquanta.app/latest.json";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 524288000;
// The name the installer is saved under: never a name taken from a URL.
inline constexpr const char* INSTALLER_FILE_NAME = "Loquanta-Setup.exe";

struct UpdateInfo {
    std::string version;
    std::string url;
    std::string sha256;  // lower case
    std::optional<std::int64_t> size;
    std::string notes;
    bool mandatory = false;
    std::optional<std::string> min_version;
    std::string pub_date;
};

struct CheckResult {
    std::string status;  // "up_to_date", "update_available", "error" ("downloaded" is for callers)
    std::string current;
    std::string version;
    std::string notes;
    std::optional<std::string> error;
    bool mandatory = false;
    std::optional<UpdateInfo> info;
    bool available() const { return status == "update_available"; }
};

std::string get_current_version();
std::array<int, 3> parse_version(std::string_view text);
bool is_newer(std::string_view remote, std::string_view local);

std::optional<UpdateInfo> fetch_manifest(const std::string& url = DEFAULT_MANIFEST_URL, double timeout = 10.0);
// Records the time of the check in config.json, saving that key alone.
CheckResult check_for_updates(core::Config& cfg, bool interactive = false);
bool due_for_check(const core::Config& cfg, double interval_hours = 24.0);

// Downloads the installer into `dest` (default: a new private folder in the
// temporary directory, "Loquanta-update-XXXXXX") as INSTALLER_FILE_NAME and
// verifies its SHA-256; returns its path, or nullopt (nothing is left behind
// on failure, not even the private folder). check_for_updates removes such
// folders of earlier downloads once they have been quiet for ten minutes.
using InstallerProgress = std::function<void(double fraction, std::uint64_t done, std::uint64_t total)>;
std::optional<fs::path> download(const std::string& url, const std::string& sha256,
                                 const std::optional<fs::path>& dest = std::nullopt,
                                 const InstallerProgress& progress = {});

// Whether this platform hands updates to a downloaded installer (Windows).
// Elsewhere the user is sent to the release page instead.
inline constexpr const char* RELEASE_PAGE_URL = "https://loquanta.app/download";
bool installer_handoff_supported();

// Starts the installer detached and ends the process 1.8 s later.
bool launch_installer_and_exit(const fs::path& path, bool silent = false);

}  // namespace loquanta::support
