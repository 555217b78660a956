#pragma once
// JSON as our files hold it: insertion-ordered objects, a reader that never
// throws and reports errors as "Expecting value: line 3 column 5 (char 40)"
// (kind and place, never a piece of the text, which may hold a secret), and
// a writer whose layout and escaping match the files written by earlier versions.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::util {

using Json = nlohmann::ordered_json;

struct JsonParseResult {
    std::optional<Json> value;  // empty on failure
    std::string error;          // kind and position of the failure, or empty
};

// Parses UTF-8 JSON text. Accepts NaN, Infinity and -Infinity as numbers;
// integers beyond 64 bits become floating-point numbers.
JsonParseResult parse_json(std::string_view text);

struct DumpOptions {
    int indent = -1;            // < 0: one line
    bool ensure_ascii = true;   // non-ASCII as \uXXXX escapes (surrogate pairs above U+FFFF)
    const char* item_sep = nullptr;  // default ", " on one line, "," when indented
    const char* key_sep = ": ";
};

// Serialises `value`. Invalid UTF-8 inside strings is replaced by U+FFFD;
// non-finite numbers are written as NaN / Infinity / -Infinity.
std::string dump_json(const Json& value, const DumpOptions& options = {});

// Lookup helpers that never throw on a missing key or a wrong type.
const Json* find_member(const Json& object, std::string_view key);
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> get_int(const Json& object, std::string_view key);   // integers only
std::optional<double> get_number(const Json& object, std::string_view key);       // any number
std::string string_or(const Json& object, std::string_view key, std::string_view fallback);

}  // namespace loquanta::util
