#pragma once
// Text snippets ("snippets.json"): a spoken trigger replaced by a longer text
// before pasting. Matching is whole-word, case-insensitive and longest trigger
// first, and never rewrites inside a URL, path, e-mail address, code-like
// token or number. Nothing here throws; logging goes to "parlino.snippets".
//
// Snippet objects: {"trigger", "expansion", "enabled"}.

#include "util/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace loquanta::personal {

using util::Json;

// The stored array; empty when the file is missing, unreadable, not JSON or not an array.
Json load_snippets();
Json load_snippets(const std::filesystem::path& path);
// Saves the array (anything else as an empty array); false on failure.
bool save_snippets(const Json& snippets);
bool save_snippets(const std::filesystem::path& path, const Json& snippets);

// The text with every active snippet expanded; the input when nothing applies or on failure.
std::string apply_snippets(std::string_view text, const Json& snippets);

}  // namespace loquanta::personal
