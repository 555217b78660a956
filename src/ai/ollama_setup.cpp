#include "ai/ollama_setup.hpp"

#include "ai/ollama_http.hpp"
#include "ai/text_service.hpp"
#include "core/logging.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace loquanta::ai {

namespace fs = std::filesystem;
using util::Json;

namespace {

core::Logger log() { return core::get_logger("parlino.ai_setup"); }

// Calls a caller's callback; whatever it throws is ignored.
template <typename F, typename... A>
void notify(const F& callback, A&&... args) {
    if (!callback) return;
    try {
        callback(std::forward<A>(args)...);
    } catch (...) {
    }
}

// A progress line goes to the caller and to the log.
void report(const SetupProgress& progress, const std::string& line) {
    log().info("%s", line);
    notify(progress, line);
}

std::string tags_url(std::string_view base) { return trim_base_url(base) + "/api/tags"; }

bool is_local_url(std::string_view url) { return util::is_loopback_host(url_host(url)); }

// A fresh folder only this user can enter: nobody can plant or swap the
// installer between its download, its check and its launch.
std::optional<fs::path> make_private_dir(std::string& error) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
#ifndef _WIN32
    std::string templ = (temp / "Loquanta-ollama-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) return fs::path(templ);  // created 0700
    error = std::strerror(errno);
    return std::nullopt;
#else
    // The user's own temporary folder already keeps other users out.
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path dir = temp / util::pyformat("Loquanta-ollama-%s", std::to_string(random()));
        if (fs::create_directory(dir, ec)) {
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
            if (!ec) return dir;
            fs::remove_all(dir, ec);
        }
    }
    error = "cannot create a private temporary folder";
    return std::nullopt;
#endif
}

// The longest pull-stream line read: the server's lines are a few hundred
// bytes, so a longer one is not a progress report.
constexpr std::size_t MAX_PULL_LINE = 1u << 20;

struct PullState {
    std::string pending;  // bytes after the last line break (at most MAX_PULL_LINE)
    std::string last_status;
    bool has_last_status = false;
    std::optional<SetupResult> outcome;  // set by an error line, "success" or an over-long line
};

// One line of the pull stream; false once the pull has an outcome.
bool pull_line(std::string_view line, PullState& state, const PullProgress& progress) {
    if (util::is_blank(line)) return true;
    const auto parsed = util::parse_json(line);
    if (!parsed.value || !parsed.value->is_object()) return true;
    const Json& obj = *parsed.value;
    if (const Json* error = util::find_member(obj, "error"); error != nullptr && !error->is_null()) {
        const std::string text = error->is_string() ? error->get<std::string>() : error->dump();
        if (!text.empty()) {
            state.outcome = SetupResult{false, text};
            return false;
        }
    }
    const std::string status = util::string_or(obj, "status", "");
    std::optional<double> fraction;
    const Json* total = util::find_member(obj, "total");
    if (total != nullptr && total->is_number() && total->get<double>() != 0.0) {
        const Json* completed = util::find_member(obj, "completed");
        const double done = completed != nullptr && completed->is_number() ? completed->get<double>() : 0.0;
        // Byte counts from the server: a tiny or negative total must not
        // become an absurd percentage.
        const double ratio = done / total->get<double>();
        fraction = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
    }
    if (!state.has_last_status || status != state.last_status || fraction) notify(progress, fraction, status);
    state.last_status = status;
    state.has_last_status = true;
    if (status == "success") {
        state.outcome = SetupResult{true, "pulled"};
        return false;
    }
    return true;
}

// Splits the stream into lines, looking only at the new bytes of each piece.
bool feed_pull(std::string_view piece, PullState& state, const PullProgress& progress) {
    while (!piece.empty()) {
        const std::size_t nl = piece.find('\n');
        const std::string_view head = piece.substr(0, nl);
        if (state.pending.size() + head.size() > MAX_PULL_LINE) {
            state.outcome = SetupResult{false, "Pull failed: the Ollama server sent a line longer than 1 MiB."};
            return false;
        }
        if (nl == std::string_view::npos) {
            state.pending.append(head);
            return true;
        }
        bool go_on = true;
        if (state.pending.empty()) {
            go_on = pull_line(head, state, progress);
        } else {
            state.pending.append(head);
            go_on = pull_line(state.pending, state, progress);
            state.pending.clear();
        }
        if (!go_on) return false;
        piece.remove_prefix(nl + 1);
    }
    return true;
}

}  // namespace

bool tag_matches(std::string_view requested, std::string_view listed) {
    if (listed == requested) return true;
    if (listed == std::string(requested) + ":latest") return true;
    const auto name_of = [](std::string_view tag) { return tag.substr(0, tag.find(':')); };
    return name_of(listed) == name_of(requested) && util::starts_with(listed, requested);
}

OllamaSetup::OllamaSetup(SetupOptions options) : options_(std::move(options)) {
    if (!options_.installer_host) options_.installer_host = make_installer_host();
}

std::optional<fs::path> OllamaSetup::ollama_exe() const {
#ifdef _WIN32
    std::error_code ec;
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
        const fs::path p = fs::path(local) / "Programs" / "Ollama" / "ollama.exe";
        if (fs::is_regular_file(p, ec)) return p;
    }
    if (const char* programs = std::getenv("ProgramFiles"); programs && *programs) {
        const fs::path p = fs::path(programs) / "Ollama" / "ollama.exe";
        if (fs::is_regular_file(p, ec)) return p;
    }
#endif
    return util::find_executable("ollama");
}

bool OllamaSetup::server_up(std::string_view url, double timeout) const {
    try {
        util::HttpRequest req = ollama_request(tags_url(url));
        req.timeout = timeout;
        req.connect_timeout = timeout;
        req.follow_redirects = false;
        const util::HttpResponse reply = util::http_request(req);
        return reply.error == util::HttpError::None && reply.status == 200;
    } catch (...) {
        return false;
    }
}

bool OllamaSetup::ensure_server(std::string_view url) const {
    if (server_up(url)) return true;
    // Starting a server here cannot bring up one on another machine.
    if (!is_local_url(url)) return false;
    const auto exe = ollama_exe();
    if (!exe) return false;
    std::string error;
    if (!util::spawn_detached({exe->string(), "serve"}, &error)) log().error("Could not start ollama serve");
    for (int i = 0; i < options_.server_polls; ++i) {
        if (server_up(url)) return true;
        std::this_thread::sleep_for(options_.poll_interval);
    }
    return server_up(url);
}

bool OllamaSetup::model_installed(std::string_view model, std::string_view url) const {
    try {
        util::HttpRequest req = ollama_request(tags_url(url));
        req.timeout = 3.0;
        req.connect_timeout = 3.0;
        const util::HttpResponse reply = util::http_request(req);
        if (!reply.ok()) return false;
        const auto parsed = util::parse_json_reply(reply);
        if (!parsed.value) return false;
        const Json* models = util::find_member(*parsed.value, "models");
        if (models == nullptr || !models->is_array()) return false;
        for (const Json& entry : *models) {
            const auto name = util::get_string(entry, "name");
            if (name && tag_matches(model, *name)) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

SetupResult OllamaSetup::install_ollama(const SetupProgress& progress) const {
    try {
        if (ollama_exe()) {
            report(progress, "Ollama is already installed.");
            return {true, "already installed"};
        }
        if (!options_.can_install) {
            return {false, util::pyformat("Automatic Ollama installation is only available on Windows. "
                                          "Please install Ollama from %s and try again.",
                                          OLLAMA_DOWNLOAD_PAGE)};
        }
        return install_from_download(progress);
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

SetupResult OllamaSetup::install_from_download(const SetupProgress& progress) const {
    report(progress, "Downloading Ollama (~700 MB)... this can take a while.");
    std::string error;
    const auto dir = make_private_dir(error);
    if (!dir) return {false, util::pyformat("Download failed: %s", error)};
    // Whatever happens, the installer does not stay behind.
    const std::shared_ptr<void> cleanup(nullptr, [d = *dir](void*) {
        std::error_code ec;
        fs::remove_all(d, ec);
    });
    const fs::path installer = *dir / "OllamaSetup.exe";

    util::HttpRequest req;
    req.url = options_.installer_url;
    req.ca_bundle = options_.ca_bundle;
    req.connect_timeout = 60.0;
    req.stall_timeout = 60.0;
    req.timeout = 0;
    util::DownloadOptions download;
    int last_percent = -1;
    download.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (total == 0) return;
        const int percent = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
        if (percent == last_percent) return;
        last_percent = percent;
        report(progress, util::pyformat("Downloading Ollama: %d%%", percent));
    };
    const util::DownloadResult got = util::http_download(req, installer, download);
    if (!got.ok()) return {false, util::pyformat("Download failed: %s", got.response.describe())};

    InstallerHost& host = *options_.installer_host;
    std::shared_ptr<void> hold = host.hold_against_writers(installer, error);
    if (!hold) return {false, util::pyformat("Could not open the downloaded installer: %s", error)};
    if (!host.signature_verified(installer)) {
        hold.reset();
        std::error_code ec;
        fs::remove(installer, ec);
        log().warning("The downloaded Ollama installer is not signed by %s; deleted it.", OLLAMA_PUBLISHER);
        return {false, "The Ollama installer's signature did not verify, so it was deleted and not run."};
    }
    report(progress, "Installing Ollama...");
    const InstallerRun run = host.run_and_wait(installer, {"/VERYSILENT", "/NORESTART"});
    hold.reset();
    if (!run.started) return {false, util::pyformat("Installer failed to launch: %s", run.error)};

    for (int i = 0; i < options_.install_lookups; ++i) {
        if (ollama_exe()) {
            report(progress, "Ollama installed.");
            return {true, "installed"};
        }
        std::this_thread::sleep_for(options_.lookup_interval);
    }
    return {false, util::pyformat("Install finished (rc=%s) but ollama.exe wasn't found.", run.exit_code)};
}

SetupResult OllamaSetup::pull_model(std::string_view model, const PullProgress& progress,
                                    std::string_view url) const {
    try {
        if (!ensure_server(url)) return {false, "Ollama server isn't running."};
        util::HttpRequest req = ollama_request(trim_base_url(url) + "/api/pull", "POST");
        Json body = Json::object();
        body["model"] = std::string(model);
        body["stream"] = true;
        util::set_json_body(req, body);
        req.timeout = 0;  // a pull takes as long as it takes, while data keeps coming
        req.follow_redirects = false;
        PullState state;
        using Clock = std::chrono::steady_clock;
        const auto stall_limit = std::chrono::duration<double>(options_.pull_stall_seconds);
        auto last_data = Clock::now();
        bool stalled = false;
        req.on_body_data = [&](std::string_view piece) {
            last_data = Clock::now();
            return feed_pull(piece, state, progress);
        };
        // Our own guard rather than a transfer speed limit: it measures the
        // silence itself, from the request on (the reply may never start).
        req.cancelled = [&] {
            stalled = options_.pull_stall_seconds > 0 && Clock::now() - last_data > stall_limit;
            return stalled;
        };
        const util::HttpResponse reply = util::http_request(req);
        if (state.outcome) return *state.outcome;
        if (stalled) {
            return {false, util::pyformat("Pull failed: the Ollama server sent nothing for %d seconds.",
                                          static_cast<int>(std::lround(options_.pull_stall_seconds)))};
        }
        if (reply.error != util::HttpError::None) return {false, util::pyformat("Pull failed: %s", reply.describe())};
        if (!reply.ok()) {
            // Ollama words its refusals as {"error": "..."}.
            const auto parsed = util::parse_json_reply(reply);
            if (parsed.value) {
                if (auto text = util::get_string(*parsed.value, "error"); text && !text->empty()) return {false, *text};
            }
            return {false, util::pyformat("Pull failed: %s", reply.describe())};
        }
        if (!state.pending.empty() && !pull_line(state.pending, state, progress)) return *state.outcome;
        return {model_installed(model, url), "done"};
    } catch (const std::exception& e) {
        return {false, util::pyformat("Pull failed: %s", e.what())};
    }
}

SetupResult OllamaSetup::setup(std::string_view model_in, const SetupProgress& progress,
                               const core::Config& cfg) const {
    try {
        const std::string model = util::is_blank(model_in) ? std::string(DEFAULT_SETUP_MODEL) : util::strip(model_in);
        const std::string url = ollama_base_url(cfg);
        if (!ollama_exe() && server_up(url)) {
            // A server the user runs without a local executable (another machine, a container).
            report(progress, util::pyformat("Ollama is already running at %s.", url));
        } else {
            SetupResult installed = install_ollama(progress);
            if (!installed.ok) return installed;
        }
        if (!ensure_server(url)) return {false, "Could not start the Ollama server."};
        report(progress, util::pyformat("Downloading the AI model '%s' (this is the big one)...", model));
        const SetupResult pulled = pull_model(
            model,
            [&](std::optional<double> fraction, const std::string& status) {
                if (fraction)
                    report(progress, util::pyformat("%s: %d%%", status, static_cast<int>(*fraction * 100.0)));
                else
                    report(progress, status);
            },
            url);
        if (!pulled.ok) return pulled;
        // A "not available" answer cached before the set-up must not outlive it.
        reset_availability_cache();
        report(progress, "Smart AI editing is ready.");
        return {true, "ready"};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

std::optional<fs::path> ollama_exe() { return OllamaSetup().ollama_exe(); }
bool server_up(std::string_view url, double timeout) { return OllamaSetup().server_up(url, timeout); }
bool ensure_server(std::string_view url) { return OllamaSetup().ensure_server(url); }
bool model_installed(std::string_view model, std::string_view url) { return OllamaSetup().model_installed(model, url); }
SetupResult install_ollama(const SetupProgress& progress) { return OllamaSetup().install_ollama(progress); }
SetupResult pull_model(std::string_view model, const PullProgress& progress, std::string_view url) {
    return OllamaSetup().pull_model(model, progress, url);
}
SetupResult setup(std::string_view model, const SetupProgress& progress, const core::Config& cfg) {
    return OllamaSetup().setup(model, progress, cfg);
}

}  // namespace loquanta::ai
