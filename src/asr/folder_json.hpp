#pragma once
// The small JSON files of a model folder (configs, vocabularies), read with a
// size bound and parse errors naming the file. Used inside the recogniser only.

#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::asr {

inline constexpr std::uintmax_t kMaxConfigBytes = 16u << 20;

// The file's text, or none when it does not exist. Throws Error when it cannot be read.
std::optional<std::string> read_optional_file(const std::filesystem::path& path,
                                              std::uintmax_t limit = kMaxConfigBytes);
// Throws Error naming `source` unless `text` is a JSON object.
util::Json parse_json_object(std::string_view text, const std::string& source);

}  // namespace loquanta::asr
