/*
 * Turns the configuration and the user's text into a JSON request for the chosen provider, sends
 * it, and reduces the reply to tidied text. Edits and clean-ups share one path: build the payload,
 * exchange it through post_json, then pick the text out of the provider's reply layout.
 * Availability is answered from a process-wide cache that all service objects share under one
 * mutex. Standard exceptions stop at the public methods, which turn them into a failure result or
 * false.
 */
#include "ai/text_service.hpp"

#include "ai/ollama_http.hpp"
#include "ai/prompts.hpp"
#include "ai/text_cleanup.hpp"
#include "util/http.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace loquanta::ai {

namespace {

using util::Json;

// 8 MiB, applied to model replies and to the availability probe alike.
constexpr std::uint64_t kReplyCap = 8u << 20;
constexpr double kProbeTimeout = 2.0;

// ---- availability cache ----

using Clock = std::chrono::steady_clock;

// Maps provider and base URL to an expiry time and the verdict, so changing either setting leads
// to a new check instead of a stale answer. The mutex guards both the entries and the replaceable
// clock.
struct AvailabilityCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, bool>> entries;
    std::function<Clock::time_point()> clock;  // empty: the real clock
};

AvailabilityCache& cache() {
    static AvailabilityCache c;
    return c;
}

// Takes the cache mutex itself, so callers must not hold it: the mutex is not recursive. The clock
// is copied under the lock and called after its release, which lets a replacement clock take its
// time or use the cache.
Clock::time_point now() {
    auto& c = cache();
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(c.mutex);
        clock = c.clock;
    }
    return clock ? clock() : Clock::now();
}

// ---- configuration ----

std::string text_or(const core::Config& cfg, std::string_view key, std::string_view fallback) {
    // A value of another type and an empty string both count as unset. A string of blanks is not
    // empty and is returned as it stands.
    const Json v = cfg.get(key);
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    return std::string(fallback);
}

// Seconds from a number or a numeral; the fallback when the key is absent or unusable.
double seconds_or(const core::Config& cfg, std::string_view key, double fallback) {
    const Json v = cfg.get(key);
    double value = fallback;
    if (v.is_number()) {
        value = v.get<double>();
    } else if (v.is_string()) {
        const std::string s = util::strip(v.get<std::string>());
        double parsed = 0;
        // The whole string must be a number: "90" and "1e2" are taken, "90s" is not and leaves the
        // fallback. The parse does not depend on the locale.
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        if (ec == std::errc() && end == s.data() + s.size()) value = parsed;
    }
    // Zero, negative, infinite and NaN values would make no sense as a timeout, so they give the
    // fallback too.
    return std::isfinite(value) && value > 0 ? value : fallback;
}

// Surrounding white space in a stored key is a paste accident, and a line
// break in a header value would be refused anyway.
std::string api_key(const core::Config& cfg) { return util::strip(cfg.get_string("ai_api_key")); }

// ---- transport ----

struct Exchange {
    // Set only when the exchange succeeded. When it is empty, the flag below decides whether
    // callers put "Could not reach" in front of the message or show it alone.
    std::optional<Json> reply;  // the parsed reply
    bool unreachable = false;   // no usable answer from the server (the message says why)
    std::string message;
};

// Requests to Ollama go through ollama_request (plain http to the configured server).
Exchange post_json(const std::string& url, const Json& payload, const util::HttpHeaders& headers, double timeout,
                   const std::string& ca_bundle, bool to_ollama) {
    Exchange ex;
    // ollama_request comes first because it supplies the base settings; the assignments that
    // follow overwrite only the fields they name.
    util::HttpRequest req = to_ollama ? ollama_request(url) : util::HttpRequest{};
    req.url = url;
    req.headers = headers;
    req.timeout = timeout;
    req.connect_timeout = timeout;
    req.max_body_bytes = kReplyCap;
    req.ca_bundle = ca_bundle;
    util::set_json_body(req, payload);
    const util::HttpResponse resp = util::http_request(req);
    switch (resp.error) {
    case util::HttpError::None:
        // An HTTP error status counts as unreachable even though a server replied. The message is
        // the reason phrase, or the bare number such as "404" when there is none; the body is not
        // read for details.
        if (!resp.ok()) {
            ex.unreachable = true;
            ex.message = resp.reason.empty() ? std::to_string(resp.status) : resp.reason;
            return ex;
        }
        break;
    case util::HttpError::BadRequest:
    case util::HttpError::Resolve:
    case util::HttpError::Connect:
    case util::HttpError::ConnectTimeout:
    case util::HttpError::Tls:
    case util::HttpError::Redirect:
        ex.unreachable = true;
        ex.message = resp.error_message;
        return ex;
    default:  // the server was reached, then the exchange failed
        ex.message = resp.error_message;
        return ex;
    }
    // A body that cannot be parsed leaves the reply empty and the unreachable flag false, so the
    // user sees the parser's message alone.
    auto parsed = util::parse_json_reply(resp);
    if (!parsed.value) {
        ex.message = parsed.error;
        return ex;
    }
    ex.reply = std::move(parsed.value);
    return ex;
}

// A reply member that must be text: null and absence give "", anything else is an error.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* v = util::find_member(object, key);
    if (v == nullptr || v->is_null()) return std::string();
    if (v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

AiResult unexpected(std::string_view what) { return AiResult::failure("Unexpected reply: " + std::string(what)); }

// message.content of an Ollama chat reply.
AiResult ollama_text(const Json& reply) {
    const Json* message = util::find_member(reply, "message");
    if (message == nullptr || !message->is_object()) return AiResult::success("");
    auto content = text_member(*message, "content");
    if (!content) return unexpected("'content' is not text");
    return AiResult::success(clean_reply(*content));
}

// The system text goes first and the user message second, the layout shared by the Ollama and
// OpenAI requests.
Json chat_messages(std::string_view system, const std::string& user) {
    return Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
}

}  // namespace

// ---- AiService ----

AiService::AiService(AiEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

// Answers from the cache when it can, otherwise checks and stores the result, good or bad. Two
// threads that miss together may both probe, since the lock is not held during the request; the
// later one's result stays.
bool AiService::is_available(const core::Config& cfg, bool force) const {
    try {
        const std::string provider = provider_id(cfg);
        const std::string base = ollama_base_url(cfg);
        const auto key = std::make_pair(provider, base);
        auto& c = cache();
        // Forcing skips only the lookup. The fresh result is still stored, so later unforced calls
        // benefit from it.
        if (!force) {
            const auto t = now();
            std::lock_guard lock(c.mutex);
            // An entry expires at its exact expiry time, since the comparison is strict.
            if (auto it = c.entries.find(key); it != c.entries.end() && it->second.first > t)
                return it->second.second;
        }
        bool result = false;
        // For other providers this checks only that a key is present after trimming. No request is
        // sent, so a true result does not mean the key will be accepted.
        if (provider != "ollama") {
            result = !api_key(cfg).empty();
        } else {
            util::HttpRequest req = ollama_request(base + "/api/tags");
            req.timeout = kProbeTimeout;
            req.connect_timeout = kProbeTimeout;
            req.max_body_bytes = kReplyCap;
            req.ca_bundle = endpoints_.ca_bundle;
            const auto resp = util::http_request(req);
            result = resp.error == util::HttpError::None && resp.status == 200;
        }
        // The clock is read again after the probe, so a slow answer does not eat into the entry's
        // lifetime.
        const auto expiry = now() + std::chrono::duration_cast<Clock::duration>(AVAIL_TTL);
        std::lock_guard lock(c.mutex);
        c.entries[key] = {expiry, result};
        return result;
    } catch (const std::exception&) {
        // Nothing is stored on this path, so the next call tries again.
        return false;
    }
}

// Each provider branch fills in address, timeout, headers and payload; one shared exchange
// follows, and the reply is then unpacked by provider. Missing keys and unknown providers return
// before anything is sent.
AiResult AiService::edit_text(std::string_view instruction, std::string_view selected_text,
                              const core::Config& cfg) const {
    try {
        const std::string provider = provider_id(cfg);
        const std::string user = edit_user_prompt(instruction, selected_text);
        std::string url;
        Json payload;
        util::HttpHeaders headers;
        double timeout = 60.0;

        if (provider == "ollama") {
            url = ollama_base_url(cfg) + "/api/chat";
            // The same setting serves every provider, but its fallback is 90 seconds here and 60
            // for the hosted ones. post_json applies the value to connecting as well as to the
            // whole request.
            timeout = seconds_or(cfg, "ai_timeout", 90.0);
            payload = Json::object();
            payload["model"] = text_or(cfg, "ai_model", "qwen2.5:3b");
            payload["stream"] = false;
            payload["options"] = {{"temperature", 0.3}};
            payload["messages"] = chat_messages(SYSTEM_PROMPT, user);
        } else if (provider == "anthropic") {
            const std::string key = api_key(cfg);
            if (key.empty()) return AiResult::failure("No Anthropic API key set (ai_api_key).");
            url = endpoints_.anthropic_url + "/v1/messages";
            timeout = seconds_or(cfg, "ai_timeout", 60.0);
            headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
            payload = Json::object();
            payload["model"] = text_or(cfg, "ai_model", "claude-haiku-4-5-20251001");
            // The Messages API requires a token limit, and it takes the system prompt as a field
            // of its own rather than as a message with the "system" role.
            payload["max_tokens"] = 2000;
            payload["system"] = SYSTEM_PROMPT;
            payload["messages"] = Json::array({Json{{"role", "user"}, {"content", user}}});
        } else if (provider == "openai") {
            const std::string key = api_key(cfg);
            if (key.empty()) return AiResult::failure("No OpenAI API key set (ai_api_key).");
            url = endpoints_.openai_url + "/v1/chat/completions";
            timeout = seconds_or(cfg, "ai_timeout", 60.0);
            headers = {{"Authorization", "Bearer " + key}};
            payload = Json::object();
            payload["model"] = text_or(cfg, "ai_model", "gpt-4o-mini");
            payload["temperature"] = 0.3;
            payload["messages"] = chat_messages(SYSTEM_PROMPT, user);
        } else {
            return AiResult::failure(util::pyformat("Unknown ai_provider %r", provider));
        }

        Exchange ex = post_json(url, payload, headers, timeout, endpoints_.ca_bundle, provider == "ollama");
        // This must come before the test for an empty reply, because an unreachable server leaves
        // the reply empty as well and would lose its explanatory wording.
        if (ex.unreachable) return AiResult::failure(util::pyformat("Could not reach %s (%s)", provider, ex.message));
        if (!ex.reply) return AiResult::failure(ex.message);
        const Json& reply = *ex.reply;

        if (provider == "ollama") return ollama_text(reply);
        if (provider == "anthropic") {
            std::string text;
            if (const Json* content = util::find_member(reply, "content"); content != nullptr && content->is_array()) {
                // The reply may be split into several blocks; the text ones are joined in order
                // without a separator and other types are skipped. If none holds text, the result
                // is a success with an empty string.
                for (const Json& block : *content) {
                    if (util::get_string(block, "type") != "text") continue;
                    if (auto piece = util::get_string(block, "text")) text += *piece;
                }
            }
            return AiResult::success(clean_reply(text));
        }
        // OpenAI: choices[0].message.content
        const Json* choices = util::find_member(reply, "choices");
        if (choices == nullptr || !choices->is_array() || choices->empty()) return unexpected("no 'choices'");
        const Json* message = util::find_member((*choices)[0], "message");
        if (message == nullptr || !message->is_object()) return unexpected("no 'message' in the first choice");
        // Absence is tested separately because text_member reports an absent member as "". Here a
        // missing "content" is an error, while a null one gives empty text.
        if (util::find_member(*message, "content") == nullptr) return unexpected("no 'content' in the message");
        auto content = text_member(*message, "content");
        if (!content) return unexpected("'content' is not text");
        return AiResult::success(clean_reply(*content));
    } catch (const std::exception& e) {
        return AiResult::failure(e.what());
    }
}

// The checks run from cheapest to dearest: blank text and the level "off" come back unchanged, and
// "light" is handled by rules. These work with any provider and without a server; only other
// levels reach the model.
AiResult AiService::cleanup_text(std::string_view text, std::string_view level, const core::Config& cfg) const {
    try {
        if (util::is_blank(text)) return AiResult::success(std::string(text));
        if (level.empty() || level == "off") return AiResult::success(std::string(text));
        if (level == "light") return AiResult::success(cleanup_light_rulebased(text));
        // An unrecognised level also gets this far and is sent with the light prompt, which is the
        // default of cleanup_prompt.
        if (provider_id(cfg) != "ollama") return AiResult::failure("cleanup_text only supports local Ollama");

        Json payload = Json::object();
        // The inner call is the fallback of the outer one: the clean-up model if set, else the
        // editing model, else the built-in name.
        payload["model"] = text_or(cfg, "cleanup_model", text_or(cfg, "ai_model", "qwen2.5:1.5b"));
        payload["stream"] = false;
        // Asks Ollama to keep the model loaded after the reply, so that a clean-up soon afterwards
        // need not wait for it to load again.
        payload["keep_alive"] = text_or(cfg, "cleanup_keep_alive", "10m");
        payload["options"] = {{"temperature", 0.3}};
        payload["messages"] = chat_messages(cleanup_prompt(level), cleanup_user_prompt(text));

        Exchange ex = post_json(ollama_base_url(cfg) + "/api/chat", payload, {}, seconds_or(cfg, "cleanup_timeout", 10.0),
                                endpoints_.ca_bundle, true);
        if (ex.unreachable) return AiResult::failure(util::pyformat("Could not reach Ollama (%s)", ex.message));
        if (!ex.reply) return AiResult::failure(ex.message);
        return ollama_text(*ex.reply);
    } catch (const std::exception& e) {
        return AiResult::failure(e.what());
    }
}

// ---- module-level functions ----

bool is_available(const core::Config& cfg, bool force) { return AiService().is_available(cfg, force); }

// These wrappers build a service with default endpoints for each call. That loses nothing between
// calls, because the availability cache lives outside the object.
AiResult edit_text(std::string_view instruction, std::string_view selected_text, const core::Config& cfg) {
    return AiService().edit_text(instruction, selected_text, cfg);
}

AiResult cleanup_text(std::string_view text, std::string_view level, const core::Config& cfg) {
    return AiService().cleanup_text(text, level, cfg);
}

// Removes the verdicts but leaves a replaced clock in place.
void reset_availability_cache() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

// Lower-casing lets "OpenAI" match the lower-case names compared above, and gives differently
// cased spellings one cache entry.
std::string provider_id(const core::Config& cfg) { return util::to_lower(text_or(cfg, "ai_provider", "ollama")); }

// An empty function brings back the real clock. Stored expiry times are not adjusted, so entries
// made under the previous clock are then judged by the new one.
void set_availability_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.clock = std::move(clock);
}

}  // namespace loquanta::ai
