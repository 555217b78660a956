#pragma once
// The configuration store: config.json in the data directory, loaded into one
// shared, thread-safe dictionary. Loading never fails: every value is checked
// for type and range, and a bad value falls back to its default with a
// correction message.

#include "util/json.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::core {

using util::Json;

// How load_config checks a key (see the README of this folder for the rules).
enum class Check {
    None,        // not examined
    Text,        // S: non-blank text, stored trimmed
    Mode,        // S, then one of batch/streaming/preview
    Choice,      // S, then one of the allowed texts (in any case), else the default with a correction
    TextChoice,  // S, then silently the first allowed value when not allowed
    KeepAlive,   // K: like S with its own message
    Bool,        // B: a JSON boolean
    Int,         // I n: integer >= minimum (and in `allowed` when given), lowered to `maximum`
    Float,       // F n: finite number >= minimum, stored as floating point, lowered to `maximum`
    OptText,     // T: anything but text becomes ""
    Language,    // L: "", "auto" and non-text become null, an unknown code the default
    ExtList,     // X: non-empty list of texts
    Level,       // one of the allowed texts
};

struct ConfigKey {
    std::string_view key;
    Json default_value;
    Check check;
    std::string_view minimum;              // as written in messages ("0.2", "5")
    std::vector<std::string_view> allowed;  // texts for TextChoice/Level, numbers for Int
    std::string_view maximum = {};          // Int/Float: larger values are lowered to it, with a correction
};

// The keys of config.json in file order, with their defaults and checks.
const std::vector<ConfigKey>& DEFAULT_CONFIG();
const ConfigKey* find_config_key(std::string_view key);
Json default_config_json();

// The order in which load_config runs the checks.
const std::vector<std::string_view>& CHECK_ORDER();

// The shared configuration dictionary. Every accessor copies under a lock, so
// any thread may read and write it; readers never hold references into it.
class Config {
public:
    Config();
    explicit Config(Json values);

    Json get(std::string_view key) const;  // null when absent
    bool contains(std::string_view key) const;
    std::string get_string(std::string_view key, std::string_view fallback = "") const;
    bool get_bool(std::string_view key, bool fallback = false) const;
    double get_number(std::string_view key, double fallback = 0.0) const;
    std::int64_t get_int(std::string_view key, std::int64_t fallback = 0) const;
    void set(std::string_view key, Json value);
    Json snapshot() const;

    // In-memory entries set by load_config.
    std::string parse_warn() const;
    std::vector<std::string> config_corrections() const;

private:
    friend std::shared_ptr<Config> load_config();
    friend bool save_config(Config& config);

    mutable std::mutex mutex_;
    Json values_;
    // The API key as the credential store holds it, as far as we know.
    std::string stored_api_key_;
    // A key read from an old config.json that could not be moved into the
    // credential store; it stays where it was rather than being lost.
    std::string unmoved_api_key_;
};

using ConfigPtr = std::shared_ptr<Config>;

std::filesystem::path ensure_data_dir();
std::filesystem::path ensure_recordings_dir();
ConfigPtr load_config();
bool save_config(Config& config);
// Saves only `keys`: re-reads config.json under the lock shared by every
// process of ours and changes just those keys, so settings another program
// (the window) saved meanwhile survive. Falls back to a whole save when the
// file cannot be read.
bool save_config_keys(Config& config, const std::vector<std::string>& keys);
std::filesystem::path resolve_download_root(const Config& config);

// Renders the file text for a configuration object (two-space indent, \u escapes).
std::string config_file_text(const Json& object);

}  // namespace loquanta::core
