#pragma once
// The AI text service: AI editing of a selection by a spoken instruction and
// AI clean-up of transcripts, through a local Ollama server ("/api/chat") or
// the Anthropic ("/v1/messages") and OpenAI ("/v1/chat/completions") APIs.
//
// Every operation reads the configuration afresh, blocks the calling thread
// for up to its time-out (never call it from a UI thread) and never throws:
// failures come back as the error member of an AiResult. The API key travels
// only in its provider's request header; it never appears in a result,
// message or log line, and no redirect is followed with it.

#include "ai/text_cleanup.hpp"
#include "core/config.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::ai {

// (result, error): exactly one is set. An edit may succeed with an empty text;
// callers treat that as a failure of their own.
struct AiResult {
    std::optional<std::string> result;
    std::optional<std::string> error;

    bool ok() const { return !error.has_value(); }
    static AiResult success(std::string text) { return {std::move(text), std::nullopt}; }
    static AiResult failure(std::string message) { return {std::nullopt, std::move(message)}; }
};

inline constexpr std::string_view DEFAULT_OLLAMA_URL = "http://127.0.0.1:11434";
inline constexpr std::string_view ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view OPENAI_BASE_URL = "https://api.openai.com";

// How long an availability answer is reused.
inline constexpr std::chrono::duration<double> AVAIL_TTL{30.0};

// Where the cloud providers are reached. Only tests change these (the Ollama
// URL is a setting of its own, `ollama_url`).
struct AiEndpoints {
    std::string anthropic_url{ANTHROPIC_BASE_URL};  // "/v1/messages" is appended
    std::string openai_url{OPENAI_BASE_URL};        // "/v1/chat/completions" is appended
    std::string ca_bundle;                          // empty: the process default
};

class AiService {
public:
    explicit AiService(AiEndpoints endpoints = {});

    // Whether the configured backend can be used now: for Ollama a GET of
    // "/api/tags" (2 s time-out) answered 200; for a cloud provider whether an
    // API key is set (no network traffic). Answers are cached per (provider,
    // Ollama URL) for AVAIL_TTL; `force` skips the cache and refreshes it.
    bool is_available(const core::Config& cfg, bool force = false) const;

    // Asks the configured model to apply `instruction` to `selected_text`
    // (which may be empty: then the instruction is written out).
    AiResult edit_text(std::string_view instruction, std::string_view selected_text,
                       const core::Config& cfg) const;

    // Cleans a transcript at `level` ("off", "light", "medium", "high"). Blank
    // text and "off" pass through; "light" is rule-based and offline; the
    // heavier levels go to Ollama only.
    AiResult cleanup_text(std::string_view text, std::string_view level, const core::Config& cfg) const;

private:
    AiEndpoints endpoints_;
};

// The same operations with the built-in endpoints.
bool is_available(const core::Config& cfg, bool force = false);
AiResult edit_text(std::string_view instruction, std::string_view selected_text, const core::Config& cfg);
AiResult cleanup_text(std::string_view text, std::string_view level, const core::Config& cfg);

// Empties the process-wide availability cache.
void reset_availability_cache();

// The provider id as configured: `ai_provider` lower-cased, "ollama" when absent or empty.
std::string provider_id(const core::Config& cfg);

// Replaces the monotonic clock of the availability cache (tests only; an
// empty function restores the real clock).
void set_availability_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace loquanta::ai
