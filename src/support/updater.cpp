#include "support/updater.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/http.hpp"
#include "util/process.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace loquanta::support {

namespace {

core::Logger log() { return core::get_logger("parlino.updater"); }

bool starts_with_https(std::string_view url) { return util::to_lower(url.substr(0, 8)) == "https://"; }

bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr std::string_view kInstallerFolderPrefix = "Loquanta-update-";
// A folder touched more recently may belong to a download still running in
// another process of ours (the window and the background runtime both check).
constexpr auto kInstallerFolderQuietTime = std::chrono::minutes(10);

// Whether `entry` is one of our private installer folders: the mkdtemp name,
// a real folder (not a link) owned by this user.
bool is_own_installer_folder(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (name.size() != kInstallerFolderPrefix.size() + 6 || !name.starts_with(kInstallerFolderPrefix)) return false;
    return util::is_own_real_dir(entry.path());
}

// The newest modification time of the folder and what it holds (a file being
// written keeps moving its own time, not the folder's).
fs::file_time_type last_activity(const fs::path& folder) {
    std::error_code ec;
    fs::file_time_type newest = fs::last_write_time(folder, ec);
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code time_ec;
        const auto t = fs::symlink_status(it->path(), time_ec).type() == fs::file_type::symlink
                           ? fs::file_time_type::min()
                           : fs::last_write_time(it->path(), time_ec);
        if (!time_ec && t > newest) newest = t;
    }
    return newest;
}

// Removes the private folders earlier installer downloads left in the
// temporary directory; each holds up to MAX_INSTALLER_BYTES.
void remove_earlier_installer_folders() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return;
    const auto cutoff = fs::file_time_type::clock::now() - kInstallerFolderQuietTime;
    for (fs::directory_iterator it(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_own_installer_folder(*it) || last_activity(it->path()) > cutoff) continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (remove_ec) log().info("Could not remove the earlier update folder %s: %s", it->path().string(), remove_ec.message());
        else log().info("Removed the earlier update folder %s", it->path().string());
    }
}

}  // namespace

std::string get_current_version() {
    const std::string v = util::strip(core::APP_VERSION);
    return v.empty() ? "0.0.0" : v;
}

std::array<int, 3> parse_version(std::string_view text) {
    std::string s = util::strip(text);
    std::size_t skip = 0;
    while (skip < s.size() && (s[skip] == 'v' || s[skip] == 'V')) ++skip;
    s = util::strip(s.substr(skip));
    s = s.substr(0, s.find('-'));
    s = s.substr(0, s.find('+'));
    std::array<int, 3> out{0, 0, 0};
    std::size_t start = 0;
    for (int i = 0; i < 3 && start <= s.size(); ++i) {
        const std::size_t dot = s.find('.', start);
        const std::string part = util::strip(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        long value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') break;
            value = std::min(value * 10 + (c - '0'), 1000000000L);
        }
        out[static_cast<std::size_t>(i)] = static_cast<int>(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_newer(std::string_view remote, std::string_view local) { return parse_version(remote) > parse_version(local); }

namespace {

// The manifest's texts reach the terminal, the log and the window: control
// characters (line breaks, ANSI escapes) are shown escaped, except that the
// line breaks and tabs of prose notes become spaces.
std::string shown_text(std::string text, bool prose) {
    if (prose) {
        for (const char* brk : {"\r\n", "\n", "\r", "\t"}) text = util::replace_all(std::move(text), brk, " ");
    }
    text = util::escape_unprintable(text);
    text = util::replace_all(std::move(text), "\n", "\\n");
    return util::replace_all(std::move(text), "\t", "\\t");
}

}  // namespace

std::optional<UpdateInfo> fetch_manifest(const std::string& url, double timeout) {
    if (!starts_with_https(url)) {
        log().warning("Refusing non-https manifest URL: %r", url);
        return std::nullopt;
    }
    util::HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.connect_timeout = timeout;
    request.user_agent = "Loquanta/" + get_current_version();
    request.headers = {{"Cache-Control", "no-cache"}, {"Accept", "application/json"}};
    request.max_body_bytes = MAX_MANIFEST_BYTES;
    const util::HttpResponse reply = util::http_request(request);
    if (reply.error == util::HttpError::TooLarge) {
        log().warning("Manifest too large (> %d bytes); ignoring.", MAX_MANIFEST_BYTES);
        return std::nullopt;
    }
    if (!reply.ok()) {
        log().info("Update check: could not fetch/parse manifest: %s", reply.describe());
        return std::nullopt;
    }
    const auto parsed = util::parse_json_reply(reply);
    if (!parsed.value) {
        log().info("Update check: could not fetch/parse manifest: %s", parsed.error);
        return std::nullopt;
    }
    const util::Json& m = *parsed.value;
    if (!m.is_object()) {
        log().warning("Manifest is not a JSON object; ignoring.");
        return std::nullopt;
    }
    const auto version = util::get_string(m, "version");
    if (!version || util::is_blank(*version)) {
        log().warning("Manifest missing/invalid 'version'.");
        return std::nullopt;
    }
    const util::Json* url_value = util::find_member(m, "url");
    if (url_value == nullptr || !url_value->is_string() || !starts_with_https(util::strip(url_value->get<std::string>()))) {
        log().warning("Manifest 'url' missing or not https: %r", url_value ? *url_value : util::Json());
        return std::nullopt;
    }
    const std::string sha = util::to_lower(util::strip(util::string_or(m, "sha256", "")));
    if (!is_hex64(sha)) {
        log().warning("Manifest 'sha256' missing or not 64 hex chars.");
        return std::nullopt;
    }
    UpdateInfo info;
    info.version = shown_text(util::strip(*version), false);
    info.url = util::strip(url_value->get<std::string>());
    info.sha256 = sha;
    if (auto n = util::get_int(m, "size")) info.size = *n;
    else if (auto s = util::get_string(m, "size"); s && !s->empty() && s->find_first_not_of("0123456789") == std::string::npos && s->size() < 18)
        info.size = std::stoll(*s);
    info.notes = shown_text(util::string_or(m, "notes", ""), true);
    if (const util::Json* mand = util::find_member(m, "mandatory")) {
        // Truthiness, as the manifest format has always been read.
        info.mandatory = mand->is_boolean() ? mand->get<bool>()
                         : mand->is_number() ? mand->get<double>() != 0.0
                         : mand->is_string() ? !mand->get<std::string>().empty()
                         : (mand->is_array() || mand->is_object()) ? !mand->empty()
                                                                   : false;
    }
    if (auto mv = util::get_string(m, "min_version"); mv && !util::strip(*mv).empty())
        info.min_version = shown_text(util::strip(*mv), false);
    info.pub_date = shown_text(util::string_or(m, "pub_date", ""), false);
    return info;
}

CheckResult check_for_updates(core::Config& cfg, bool interactive) {
    CheckResult result;
    result.current = get_current_version();
    try {
        if (!interactive && !cfg.get_bool("auto_update_check", true)) {
            result.status = "up_to_date";
            result.version = result.current;
            return result;
        }
        std::string url = cfg.get_string("update_manifest_url");
        if (util::is_blank(url)) url = DEFAULT_MANIFEST_URL;
        remove_earlier_installer_folders();
        const auto info = fetch_manifest(url);
        cfg.set("last_update_check", now_seconds());
        // Only our own key: the file may hold settings another process saved
        // meanwhile, or ones this process could not read.
        core::save_config_keys(cfg, {"last_update_check"});
        if (!info) {
            result.status = "error";
            result.error = "Could not reach the update server.";
            return result;
        }
        result.version = info->version;
        result.info = info;
        if (is_newer(info->version, result.current)) {
            result.status = "update_available";
            result.notes = info->notes;
            result.mandatory = info->mandatory || (info->min_version && is_newer(*info->min_version, result.current));
        } else {
            result.status = "up_to_date";
        }
        return result;
    } catch (const std::exception& e) {
        log().info("check_for_updates failed: %s", e.what());
        result = CheckResult{};
        result.current = get_current_version();
        result.status = "error";
        result.error = e.what();
        return result;
    }
}

bool due_for_check(const core::Config& cfg, double interval_hours) {
    const bool enabled = cfg.get_bool("auto_update_check", true);
    if (!enabled) return false;
    const util::Json last = cfg.get("last_update_check");
    double stamp = 0.0;
    if (last.is_number()) stamp = last.get<double>();
    else if (!last.is_null()) return enabled;
    if (!std::isfinite(stamp)) return enabled;
    const double now = now_seconds();
    if (stamp > now) return true;  // the clock went back
    return now - stamp >= interval_hours * 3600.0;
}

std::optional<fs::path> download(const std::string& url, const std::string& sha256,
                                 const std::optional<fs::path>& dest, const InstallerProgress& progress) {
    if (!starts_with_https(url)) {
        log().warning("Refusing non-https download URL: %r", url);
        return std::nullopt;
    }
    const std::string expected = util::to_lower(util::strip(sha256));
    if (!is_hex64(expected)) {
        log().warning("Refusing download without a valid 64-hex sha256.");
        return std::nullopt;
    }
    fs::path dir;
    bool own_dir = false;  // a folder made for this download goes again when it fails
    if (dest) {
        dir = *dest;
        if (!util::make_dirs(dir, 0700)) {
            log().warning("Could not create update dir %s: %s", dir.string(), "cannot create the folder");
            return std::nullopt;
        }
    } else {
        // A private folder of our own: nobody else can plant or swap the file.
        std::string error;
        dir = util::make_private_dir(fs::temp_directory_path(), kInstallerFolderPrefix, &error);
        if (dir.empty()) {
            log().warning("Could not create update dir %s: %s",
                          (fs::temp_directory_path() / "Loquanta-update-XXXXXX").string(), error);
            return std::nullopt;
        }
        own_dir = true;
    }
    const fs::path target = dir / INSTALLER_FILE_NAME;
    std::error_code ec;
    fs::remove(target, ec);
    auto discard = [&] {
        if (own_dir) fs::remove_all(dir, ec);
        else fs::remove(target, ec);
    };

    util::HttpRequest request;
    request.url = url;
    request.user_agent = "Loquanta/" + get_current_version();
    request.connect_timeout = 60.0;
    request.stall_timeout = 60.0;
    // A server dripping a byte now and then never trips the stall time-out.
    request.min_rate_window = 60.0;
    request.min_bytes_per_second = 1024;
    request.timeout = 0;
    request.max_body_bytes = MAX_INSTALLER_BYTES;
    util::DownloadOptions options;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (!progress) return;
        try {
            progress(total ? static_cast<double>(done) / static_cast<double>(total) : 0.0, done, total);
        } catch (...) {
        }
    };
    const util::DownloadResult result = util::http_download(request, target, options);
    if (!result.ok()) {
        if (result.response.error == util::HttpError::TooLarge)
            log().warning("Installer exceeded size cap (%d); aborting.", MAX_INSTALLER_BYTES);
        else
            log().warning("Download failed: %s", result.response.describe());
        discard();
        return std::nullopt;
    }
    const auto actual = util::sha256_file(target);
    if (!actual || *actual != expected) {
        log().warning("SHA-256 mismatch (got %s, want %s); deleting download.", actual.value_or("?"), expected);
        discard();
        return std::nullopt;
    }
    log().info("Update downloaded + verified: %s (%d bytes)", target.string(), static_cast<std::int64_t>(result.bytes));
    return target;
}

bool installer_handoff_supported() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool launch_installer_and_exit(const fs::path& path, bool silent) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        log().warning("launch_installer_and_exit: no such file %r", path.string());
        return false;
    }
    std::vector<std::string> argv = {path.string()};
    if (silent)
        for (const char* flag : {"/SILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART"}) argv.emplace_back(flag);
    std::string error;
    if (!util::spawn_detached(argv, &error)) {
        log().warning("Could not launch installer: %s", error);
        return false;
    }
    log().info("Launched installer %s (silent=%s); exiting app to release file locks.", path.string(), silent);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        std::_Exit(0);
    }).detach();  // ends the process: nothing must outlive this thread
    return true;
}

}  // namespace loquanta::support
