/*
 * Turns the configured server address into HTTP requests. Callers take the base address from
 * ollama_base_url, append a path and hand the result to ollama_request, which grants the plain
 * http permission only when url_host yields a host that is not loopback. The set of hosts already
 * warned about is shared by the whole process.
 */
#include "ai/ollama_http.hpp"

#include "ai/text_service.hpp"
#include "core/logging.hpp"
#include "util/text.hpp"

#include <mutex>
#include <set>

namespace loquanta::ai {

namespace {

void warn_once(const std::string& host) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        // The lock guards only the set and is released before the logger is called.
        std::lock_guard lock(mutex);
        if (!warned.insert(host).second) return;
    }
    core::get_logger("parlino.ai").warning(
        "Ollama at %s is reached over plain http: its traffic on the network is not encrypted.", host);
}

}  // namespace

std::string url_host(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User info ends at the last @, so "u:p@Box:11434" gives "box".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // A bracketed IPv6 address contains colons itself, so it is cut after the bracket and not at
    // the first colon.
    if (!rest.empty() && rest.front() == '[') return util::to_lower(rest.substr(0, rest.find(']') + 1));
    return util::to_lower(rest.substr(0, rest.find(':')));
}

std::string trim_base_url(std::string_view url) {
    std::string out(url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string ollama_base_url(const core::Config& cfg) {
    const util::Json v = cfg.get("ollama_url");
    if (v.is_string() && !v.get<std::string>().empty()) return trim_base_url(v.get<std::string>());
    return std::string(DEFAULT_OLLAMA_URL);
}

util::HttpRequest ollama_request(std::string url, std::string method) {
    util::HttpRequest req;
    const std::string host = url_host(url);
    if (util::to_lower(url.substr(0, 7)) == "http://" && !host.empty() && !util::is_loopback_host(host)) {
        req.allow_plain_http = true;
        warn_once(host);
    }
    req.url = std::move(url);
    req.method = std::move(method);
    return req;
}

}  // namespace loquanta::ai
