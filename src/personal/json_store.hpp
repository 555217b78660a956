#pragma once
// Reading and writing the personal JSON stores: UTF-8, two-space indentation,
// non-ASCII characters as they are, replaced whole through "<file>.tmp".

#include "util/json.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace loquanta::personal {

struct StoreRead {
    std::optional<util::Json> value;  // empty when missing or unreadable
    bool missing = false;             // the file does not exist
    std::string error;                // why an existing file could not be used
};

StoreRead read_json_store(const std::filesystem::path& path);

// Creates the folder when needed and replaces the file atomically; returns "" or the error.
std::string write_json_store(const std::filesystem::path& path, const util::Json& value);

// The text a store file holds for `value`.
std::string store_text(const util::Json& value);

// Truth of a hand-editable flag or value as the stores have always read it:
// null, false, 0, "" and empty lists or objects are false.
bool json_truthy(const util::Json& value);

}  // namespace loquanta::personal
