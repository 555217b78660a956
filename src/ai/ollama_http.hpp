#pragma once
// How every request to an Ollama server is addressed. The server may run on
// another machine of the user's network, where it only speaks plain http: the
// configured Ollama URL is therefore allowed over plain http even to a remote
// host (nothing secret is ever sent to Ollama), with one warning in the log
// per host. Every other peer of the application stays HTTPS-only.

#include "core/config.hpp"
#include "util/http.hpp"

#include <string>
#include <string_view>

namespace loquanta::ai {

// `ollama_url` from the configuration (the built-in local address when it is
// absent or empty), without trailing slashes.
std::string ollama_base_url(const core::Config& cfg);

// The base URL without trailing slashes.
std::string trim_base_url(std::string_view url);

// The host of a URL, lower-cased ("[::1]" keeps its brackets); "" when there is none.
std::string url_host(std::string_view url);

// A request to `url` on an Ollama server.
util::HttpRequest ollama_request(std::string url, std::string method = "GET");

}  // namespace loquanta::ai
