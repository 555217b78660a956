/*
 * Turns config.json into a full set of checked settings and writes them back, with the API key
 * held in the credential store rather than in the file whenever the store accepts it. Loading lays
 * the file's known keys over a table of defaults, runs the checks, settles the language and then
 * moves or fetches the key. Saving goes the other way, either with the whole table or with a few
 * named keys merged into the file on disk. Savers take the process mutex first and the lock file
 * second, while each Config guards its values with its own mutex and hands out copies. Bad values
 * do not stop a load: they are replaced, and many of the replacements are reported as correction
 * messages.
 */
#include "core/config.hpp"

#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "core/logging.hpp"
#include "util/files.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace loquanta::core {

namespace {

constexpr std::string_view kApiKey = "ai_api_key";
// 8 << 20 is 8,388,608 bytes, the limit passed to each read of config.json in this file.
constexpr std::uintmax_t kMaxConfigBytes = 8u << 20;

Logger log() { return get_logger("parlino.config"); }

// The language codes the recogniser knows.
constexpr std::string_view kLanguageCodes[] = {
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de",
    "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he", "hi", "hr", "ht",
    "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt",
    "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn", "no", "oc", "pa", "pl",
    "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr", "su", "sv", "sw", "ta",
    "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "yue", "zh",
};

Json ext_list() {
    return Json::array({".mp3", ".wav", ".m4a", ".flac", ".webm", ".ogg", ".mp4", ".mkv", ".avi", ".mov"});
}

// A row holds the key, its default, its check, the minimum, the allowed values and the maximum;
// rows without an upper bound stop early. Bounds are kept as text so that messages quote them
// exactly ("below 0.2") and are parsed when the check runs. Int and Float rows need a minimum,
// because std::stoll and std::stod throw on empty text. A row's check runs only if the key is also
// named in CHECK_ORDER; the language has its own step.
std::vector<ConfigKey> build_defaults() {
    using C = Check;
    return {
        {"trigger", "ctrl+shift+space", C::Text, {}, {}},
        {"model", "small.en", C::Text, {}, {}},
        {"language", "en", C::Language, {}, {}},
        {"translate_to_english", false, C::Bool, {}, {}},
        {"device", "auto", C::Text, {}, {}},
        {"compute_type", "int8_float16", C::Text, {}, {}},
        {"cpu_compute_type", "int8", C::Choice, {}, {"default", "auto", "float32", "float", "int8", "int8_float32",
                                                     "int8_float16", "int8_bfloat16", "int16", "float16", "bfloat16"}},
        {"vad_filter", true, C::Bool, {}, {}},
        // Every number has an upper bound: a wider beam costs memory per step
        // for no gain, a longer recording would overflow the auto-stop timer
        // (and memory), and a huge delay or time-out leaves a wait asleep for
        // years or overflows the timer that holds it.
        {"beam_size", 1, C::Int, "1", {}, "16"},
        {"initial_prompt", "Hello. This is a dictation. Add commas, periods, and proper capitalization.", C::None, {}, {}},
        {"insert_method", "paste", C::Text, {}, {}},
        {"mode", "batch", C::Mode, {}, {"batch", "streaming", "preview"}},
        {"preview_max_chars", 120, C::Int, "20", {}, "2000"},
        {"preview_pos", "", C::OptText, {}, {}},
        {"streaming_chunk_seconds", 1.0, C::Float, "0.2", {}, "30"},
        {"streaming_silence_seconds", 0.7, C::Float, "0.2", {}, "30"},
        {"streaming_max_buffer_seconds", 14.0, C::Float, "2.0", {}, "30"},
        {"streaming_insert", "paste", C::TextChoice, {}, {"paste", "type"}},
        {"voice_commands", true, C::Bool, {}, {}},
        {"command_word", "computer", C::Text, {}, {}},
        {"require_command_word", true, C::Bool, {}, {}},
        {"command_trigger", "", C::OptText, {}, {}},
        {"command_via_hold", true, C::Bool, {}, {}},
        {"command_hold_seconds", 0.7, C::Float, "0.2", {}, "10"},
        {"ai_edit", true, C::Bool, {}, {}},
        {"ai_provider", "ollama", C::Text, {}, {}},
        {"ai_model", "qwen2.5:3b", C::Text, {}, {}},
        {"ollama_url", "http://127.0.0.1:11434", C::Text, {}, {}},
        {"ai_api_key", "", C::OptText, {}, {}},
        {"ai_timeout", 90, C::Float, "5", {}, "3600"},
        {"cleanup_timeout", 10.0, C::Float, "5", {}, "600"},
        {"cleanup_model", "qwen2.5:1.5b", C::Text, {}, {}},
        {"cleanup_keep_alive", "10m", C::KeepAlive, {}, {}},
        {"save_recordings", false, C::Bool, {}, {}},
        {"add_trailing_space", true, C::Bool, {}, {}},
        {"strip_whitespace", true, C::Bool, {}, {}},
        {"allow_multiline", false, C::Bool, {}, {}},
        {"min_record_seconds", 0.4, C::Float, "0", {}, "60"},
        {"max_record_seconds", 120, C::Float, "0", {}, "3600"},
        {"sample_rate", 16000, C::Int, "1", {"8000", "11025", "16000", "22050", "32000", "44100", "48000"}},
        {"clipboard_restore_delay_ms", 200, C::Float, "0", {}, "10000"},
        {"clipboard_read_timeout_ms", 2500, C::Float, "0", {}, "30000"},
        {"beep", true, C::Bool, {}, {}},
        {"filter_hallucinations", true, C::Bool, {}, {}},
        {"tray_icon", true, C::Bool, {}, {}},
        {"download_root", nullptr, C::None, {}, {}},
        {"local_files_only", false, C::Bool, {}, {}},
        {"autostart", false, C::Bool, {}, {}},
        {"first_run_done", false, C::Bool, {}, {}},
        {"bug_report_email", "support@loquanta.app", C::Text, {}, {}},
        {"bug_report_method", "form", C::TextChoice, {}, {"form", "mailto"}},
        {"auto_update_check", true, C::Bool, {}, {}},
        {"update_manifest_url", "https://updates.loquanta.app/latest.json", C::Text, {}, {}},
        {"last_update_check", 0, C::Float, "0", {}, "100000000000"},
        {"last_notified_version", "", C::OptText, {}, {}},
        {"transcript_history", true, C::Bool, {}, {}},
        {"personal_vocab_enabled", true, C::Bool, {}, {}},
        {"corrections_enabled", true, C::Bool, {}, {}},
        {"snippets_enabled", true, C::Bool, {}, {}},
        {"per_app_modes", false, C::Bool, {}, {}},
        {"auto_cleanup", false, C::Bool, {}, {}},
        {"cleanup_level", "light", C::Level, {}, {"off", "light", "medium", "high"}},
        {"file_transcribe_enabled", true, C::Bool, {}, {}},
        {"file_transcribe_batch_limit", 10, C::Int, "1", {}, "1000"},
        {"file_transcribe_supported_exts", ext_list(), C::ExtList, {}, {}},
        // What the file transcriber remembers between runs: the output format
        // and the folder the last files were picked from ("" = the home folder).
        {"file_transcribe_format", "text", C::TextChoice, {}, {"text", "srt", "vtt"}},
        {"file_transcribe_folder", "", C::OptText, {}, {}},
        // Desktop notices on or off, and the microphone to record from.
        {"notifications", true, C::Bool, {}, {}},
        {"input_device", "", C::OptText, {}, {}},  // the microphone's name; empty: the system's default
        // What holding the trigger does: "command" captures a spoken command,
        // "dictate" records while the trigger is held (push-to-talk).
        {"trigger_hold", "command", C::TextChoice, {}, {"command", "dictate"}},
    };
}

// ---- conversions with the reference interpreter's failure descriptions ----

std::string type_name(const Json& v) {
    // The names are those of Python types, to match the wording of the conversion messages. Signed
    // and unsigned integers both end in the default case, since JSON keeps them as two types but
    // the message knows one.
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_float: return "float";
        default: return "int";
    }
}

// Digits with single underscores between them, as numeric literals allow.
bool clean_digits(std::string_view s, std::string& out) {
    // With no underscore at the front, s[i - 1] below cannot reach before the text. Digits are
    // appended to whatever `out` already holds, which lets callers put a sign or a mantissa there
    // first; after a failure `out` may hold part of the digits and must be dropped. "1_000"
    // appends "1000", while "1__0" and "_1" fail.
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            if (s[i - 1] == '_') return false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        out.push_back(c);
    }
    return true;
}

// Accepts surrounding white space, one sign and grouped digits: " +1_000 " gives 1000. On failure
// `reason` is filled, and the caller puts it into the correction message.
bool parse_int_text(std::string_view text, std::int64_t& out, std::string& reason) {
    const std::string s = util::strip(text);
    std::string_view body = s;
    std::string digits;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        // Only a minus is carried over: std::from_chars takes no leading plus. A second sign, as
        // in "-+5", stays in `body` and is turned down as a non-digit.
        if (body.front() == '-') digits.push_back('-');
        body.remove_prefix(1);
    }
    if (!clean_digits(body, digits)) {
        reason = "invalid literal for int() with base 10: " + util::py_repr(text);
        return false;
    }
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The text holds nothing but digits by now, so an error here means the number does not fit 64
    // bits.
    if (ec != std::errc() || p != digits.data() + digits.size()) {
        reason = "out of range";
        return false;
    }
    return true;
}

// Takes the text apart, rebuilds it without underscores and lets std::from_chars do the
// conversion. "1_0.5E+3" becomes "10.5e+3", which is 10500. Infinity and NaN are valid results
// here; to_float is the one that refuses them.
bool parse_float_text(std::string_view text, double& out, std::string& reason) {
    const std::string s = util::strip(text);
    // Lower case lets one search find the exponent of "1E3" as well as "1e3", and one comparison
    // match "Inf" or "NaN".
    const std::string lower = util::to_lower(s);
    std::string_view body = lower;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The words come before the digit parser, which would call them unconvertible; this way the
    // user is told that the number is not finite.
    if (body == "inf" || body == "infinity") {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (body == "nan") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // mantissa [. fraction] [e exponent], digit groups may hold single underscores
    std::string cleaned = negative ? "-" : "";
    // Without an exponent e_pos is npos, and substr(0, npos) then yields the whole text as
    // mantissa. The same holds for a missing dot and the integer part below.
    std::size_t e_pos = body.find('e');
    std::string_view mantissa = body.substr(0, e_pos);
    const std::size_t dot = mantissa.find('.');
    std::string_view int_part = mantissa.substr(0, dot);
    std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    // One side of the dot may be empty, so ".5" and "5." pass, but "." and "e5" have no digits in
    // the mantissa and fail.
    bool ok = !(int_part.empty() && frac_part.empty());
    if (ok && !int_part.empty()) ok = clean_digits(int_part, cleaned);
    if (ok && dot != std::string_view::npos) {
        cleaned.push_back('.');
        if (!frac_part.empty()) ok = clean_digits(frac_part, cleaned);
    }
    if (ok && e_pos != std::string_view::npos) {
        std::string_view exponent = body.substr(e_pos + 1);
        cleaned.push_back('e');
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
            cleaned.push_back(exponent.front());
            exponent.remove_prefix(1);
        }
        // clean_digits refuses empty text, so "1e" and "1e+" fail here.
        ok = clean_digits(exponent, cleaned);
    }
    if (ok) {
        auto [p, ec] = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), out);
        // On a range error std::from_chars leaves `out` untouched, so a value has to be chosen:
        // "1e999" becomes infinity, which to_float then refuses, and "1e-999" becomes 0.
        if (ec == std::errc::result_out_of_range) {
            const bool tiny = cleaned.find("e-") != std::string::npos;
            out = tiny ? 0.0 : (negative ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
            return true;
        }
        ok = ec == std::errc() && p == cleaned.data() + cleaned.size();
    }
    if (!ok) reason = "could not convert string to float: " + util::py_repr(text);
    return ok;
}

// Converts in the manner of Python's int(): true gives 1, 3.7 gives 3, and the text "5" gives 5.
// Null, lists and objects fail with a reason.
bool to_int(const Json& v, std::int64_t& out, std::string& reason) {
    switch (v.type()) {
        case Json::value_t::boolean: out = v.get<bool>() ? 1 : 0; return true;
        case Json::value_t::number_integer: out = v.get<std::int64_t>(); return true;
        case Json::value_t::number_unsigned:
            // The JSON parser stores non-negative integers as unsigned, so values above the signed
            // 64-bit maximum can arrive here and would turn negative in the cast.
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                reason = "out of range";
                return false;
            }
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return true;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) return reason = "cannot convert float NaN to integer", false;
            if (std::isinf(d)) return reason = "cannot convert float infinity to integer", false;
            const double t = std::trunc(d);
            // Casting a double outside the 64-bit range is undefined behaviour. The limit 9.2e18
            // lies a little below 2^63 (about 9.223e18), so whatever passes can be cast.
            if (t < -9.2e18 || t > 9.2e18) return reason = "out of range", false;
            out = static_cast<std::int64_t>(t);
            return true;
        }
        case Json::value_t::string: return parse_int_text(v.get_ref<const std::string&>(), out, reason);
        default:
            reason = "int() argument must be a string, a bytes-like object or a real number, not '" + type_name(v) + "'";
            return false;
    }
}

// The float counterpart of to_int, with the same rules for true, text and unusable types. A result
// that is returned as true is finite, which the range checks in apply_check rely on.
bool to_float(const Json& v, double& out, std::string& reason) {
    switch (v.type()) {
        case Json::value_t::boolean: out = v.get<bool>() ? 1.0 : 0.0; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: out = v.get<double>(); break;
        case Json::value_t::string:
            if (!parse_float_text(v.get_ref<const std::string&>(), out, reason)) return false;
            break;
        default:
            reason = "float() argument must be a string or a real number, not '" + type_name(v) + "'";
            return false;
    }
    // NaN would pass every range check and infinity would make timers and
    // buffers unbounded: refuse both.
    if (!std::isfinite(out)) return reason = "not a finite number", false;
    return true;
}

// Applies one key's check to `values`, appending any correction.
void apply_check(Json& values, const ConfigKey& spec, std::vector<std::string>& corrections) {
    const std::string key(spec.key);
    // A reference into the dictionary, so each assignment below changes the setting itself. The
    // key is already present, because load_config starts from the full set of defaults.
    Json& value = values[key];
    const Json& def = spec.default_value;
    // The message arrives as finished text: its arguments are formatted before the call, while
    // `value` still holds the rejected input. Overwriting first would make the message show the
    // default twice.
    auto reset = [&](std::string message) {
        corrections.push_back(std::move(message));
        value = def;
    };
    // A value above the key's maximum is lowered to it.
    auto lower_to_maximum = [&](auto number, auto maximum) {
        // Assigning the converted number also settles the type: "5" in the file becomes 5, and for
        // an integer key 3.7 becomes 3. Neither change is reported.
        if (spec.maximum.empty() || number <= maximum) {
            value = number;
            return;
        }
        // Too large is treated more gently than too small: beam_size 40 becomes its maximum 16,
        // whereas 0 is reset to the default 1. The message is built before the assignment so that
        // it quotes the 40.
        corrections.push_back(util::pyformat("%s=%r invalid (above %s) -> %r", key, value, spec.maximum, maximum));
        value = maximum;
    };
    auto check_text = [&](bool own_message) {
        // Leaves `value` a string in either case, since the keys checked this way have text
        // defaults. That is why the cases below may call get<std::string>() without testing the
        // type again.
        if (value.is_string() && !util::is_blank(value.get_ref<const std::string&>())) {
            value = util::strip(value.get_ref<const std::string&>());
            return;
        }
        reset(own_message ? util::pyformat("cleanup_keep_alive=%r invalid -> %r", value, def)
                          : util::pyformat("%s=%r invalid -> %r", key, value, def));
    };
    switch (spec.check) {
        case Check::None:
        case Check::Language:  // runs after all others
            break;
        case Check::Text: check_text(false); break;
        case Check::KeepAlive: check_text(true); break;
        case Check::Mode:
            check_text(false);
            // The comparison is exact apart from the surrounding white space already stripped: "
            // preview " passes, "Preview" falls back to "batch". A blank value was reset to
            // "batch" just above and so yields one message, not two.
            if (std::find(spec.allowed.begin(), spec.allowed.end(), value.get<std::string>()) == spec.allowed.end()) {
                corrections.push_back(util::pyformat("mode=%r invalid -> 'batch'", value));
                value = "batch";
            }
            break;
        case Check::Choice:
            check_text(false);
            if (!value.is_string()) break;  // the default, already corrected
            // Case is ignored for the comparison only; the setting keeps the spelling from the
            // file, so "INT8" is accepted and stays "INT8".
            if (std::find(spec.allowed.begin(), spec.allowed.end(), util::to_lower(value.get<std::string>())) ==
                spec.allowed.end())
                reset(util::pyformat("%s=%r invalid -> %r", key, value, def));
            break;
        case Check::TextChoice:
            check_text(false);
            // An unknown word falls back to the first allowed value without a correction message,
            // so the order of the list in the table matters. For streaming_insert, "keys" silently
            // becomes "paste"; only blank text or another type is reported, by check_text.
            if (std::find(spec.allowed.begin(), spec.allowed.end(), value.get<std::string>()) == spec.allowed.end())
                value = std::string(spec.allowed.front());
            break;
        case Check::Level:
            // Unlike the text checks this one strips nothing: " light" with its space is invalid
            // and is reported.
            if (!value.is_string() ||
                std::find(spec.allowed.begin(), spec.allowed.end(), value.get<std::string>()) == spec.allowed.end())
                reset(util::pyformat("%s=%r invalid -> %r", key, value, def));
            break;
        case Check::Bool:
            // No conversion is tried: 1 or "true" is not a boolean and brings back the default.
            if (!value.is_boolean()) reset(util::pyformat("%s=%r not bool -> %r", key, value, def));
            break;
        case Check::OptText:
            // Empty text means "not set" for these keys, so a value of another type is emptied
            // without a message.
            if (!value.is_string()) value = "";
            break;
        case Check::Int: {
            std::int64_t n = 0;
            std::string reason;
            const auto minimum = std::stoll(std::string(spec.minimum));
            // The empty branch is deliberate: to_int has already filled `reason`, and control goes
            // on to the reset below. Only the accepting branch leaves the switch early, with its
            // own break.
            if (!to_int(value, n, reason)) {
            } else if (n < minimum) {
                reason = "below " + std::string(spec.minimum);
            } else if (!spec.allowed.empty() &&
                       std::find(spec.allowed.begin(), spec.allowed.end(), std::to_string(n)) == spec.allowed.end()) {
                reason = "not in allowed set";
            } else {
                // Without a maximum the number is passed as its own limit, because std::stoll
                // would throw on the empty text.
                lower_to_maximum(n, spec.maximum.empty() ? n : std::stoll(std::string(spec.maximum)));
                break;
            }
            reset(util::pyformat("%s=%r invalid (%s) -> %r", key, value, reason, def));
            break;
        }
        case Check::Float: {
            double d = 0.0;
            // Same flow as for integers. For streaming_chunk_seconds, 0.1 is below 0.2 and becomes
            // the default 1.0, while 45 is lowered to 30.
            std::string reason;
            if (!to_float(value, d, reason)) {
            } else if (d < std::stod(std::string(spec.minimum))) {
                reason = "below " + std::string(spec.minimum);
            } else {
                lower_to_maximum(d, spec.maximum.empty() ? d : std::stod(std::string(spec.maximum)));
                break;
            }
            reset(util::pyformat("%s=%r invalid (%s) -> %r", key, value, reason, def));
            break;
        }
        case Check::ExtList: {
            // One entry that is not a string discards the whole list, as does an empty one. The
            // extensions themselves are not looked at.
            bool ok = value.is_array() && !value.empty();
            if (ok) ok = std::all_of(value.begin(), value.end(), [](const Json& x) { return x.is_string(); });
            if (!ok) reset(util::pyformat("file_transcribe_supported_exts=%r invalid -> default", value));
            break;
        }
    }
}

// Null is the stored form of automatic detection, so "" and "auto" become null without a message,
// and null passes untouched. The match is exact: "EN" is not in the list and becomes the default
// "en", with a correction.
void apply_language(Json& values, std::vector<std::string>& corrections) {
    Json& lang = values["language"];
    if (lang.is_string()) {
        const auto& s = lang.get_ref<const std::string&>();
        if (s.empty() || s == "auto") {
            lang = nullptr;
        } else if (std::find(std::begin(kLanguageCodes), std::end(kLanguageCodes), s) == std::end(kLanguageCodes)) {
            // An unknown code would stop every model load: the default is used.
            const Json def = find_config_key("language")->default_value;
            // The message has to be built first, since the next line overwrites the value it
            // quotes.
            corrections.push_back(util::pyformat("language=%r invalid -> %r", lang, def));
            lang = def;
        }
    } else if (!lang.is_null()) {
        corrections.push_back(util::pyformat("language=%r invalid -> None (auto)", lang));
        lang = nullptr;
    }
}

// A secret must never reach a message, even when typed into the wrong key
// (and without the white space that surrounds it where it is stored).
void redact_secret(std::vector<std::string>& messages, const std::string& secret) {
    for (const std::string& form : {secret, util::strip(secret)}) {
        // Very short forms are skipped: an empty one has nothing to hide, and replacing two or
        // three letters would blot out ordinary words in the messages.
        if (form.size() < 4) continue;
        for (auto& m : messages) m = util::replace_all(m, form, "***");
    }
}

// Both save functions hold it from start to end, and take it before the lock file and before a
// Config's own mutex. It is not recursive, so neither may call the other.
std::mutex g_save_mutex;  // orders whole-file saves within this process

// concat works on a copy of the path, so the lock is a separate file beside config.json and the
// path itself is unchanged.
std::filesystem::path config_lock_path() { return std::filesystem::path(CONFIG_PATH()).concat(".lock"); }

// Before a save replaces a config.json that does not load (not JSON, or not
// an object), the file is kept beside as "config.json.corrupt" (the latest
// one), so that the settings and any API key in it can still be recovered.
// Runs under the config lock. False when the file could not be kept: it is
// then not replaced either.
bool keep_unreadable_config(std::string* error) {
    namespace fs = std::filesystem;
    const fs::path path = CONFIG_PATH();
    std::error_code ec;
    // With no file there is nothing to preserve, and the save may go ahead.
    if (!fs::exists(path, ec)) return true;
    const util::ReadResult read = util::read_file(path, kMaxConfigBytes);
    if (read.data) {
        const util::JsonParseResult parsed = util::parse_json(*read.data);
        // Only a file that parses to an object counts as loadable. A failed read, broken JSON and
        // a bare list all go on to the copy below.
        if (parsed.value && parsed.value->is_object()) return true;
    }
    fs::path kept = path;
    kept += ".corrupt";
    // A copy rather than a move: config.json stays in place until the new one replaces it.
    fs::copy_file(path, kept, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        if (error) *error = util::pyformat("could not keep the unreadable file as %s: %s", kept.string(), ec.message());
        return false;
    }
    // The copy may contain an API key, so it is limited to its owner, like the 0600 of
    // config.json.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
    log().warning("config.json could not be read; kept it as %s before saving.", kept.string());
    return true;
}

// Writes config.json; the caller holds the config lock.
bool write_config_locked(const Json& object, std::string* error) {
    // `failure` stays empty only when both steps succeed. If the old file could not be kept, the
    // write is skipped and that message is what the caller gets.
    std::string failure;
    if (keep_unreadable_config(&failure))
        failure = util::write_file_atomic(CONFIG_PATH(), config_file_text(object), 0600);
    if (!failure.empty() && error) *error = failure;
    return failure.empty();
}

// For callers that do not hold the config lock yet. save_config_keys already holds it and
// therefore calls write_config_locked directly.
bool write_config_file(const Json& object, std::string* error) {
    util::FileLock lock(config_lock_path());
    return write_config_locked(object, error);
}

// Once the credential store holds the key, the copy in config.json goes at
// once: a whole-file save may never come. Only that key of the file changes.
void remove_api_key_from_file() {
    util::FileLock lock(config_lock_path());
    // The file is read again under the lock instead of reusing what load_config parsed, so a
    // change written in between by another holder of the lock is not undone.
    const util::ReadResult read = util::read_file(CONFIG_PATH(), kMaxConfigBytes);
    if (!read.data) return;
    util::JsonParseResult parsed = util::parse_json(*read.data);
    if (!parsed.value || !parsed.value->is_object()) return;
    Json& file = *parsed.value;
    const auto it = file.find(std::string(kApiKey));
    // Returns without writing when the key is absent, not text or already empty.
    if (it == file.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    *it = "";
    const std::string error = util::write_file_atomic(CONFIG_PATH(), config_file_text(file), 0600);
    if (!error.empty()) log().warning("Could not remove the API key from config.json: %s", error);
    else log().info("Moved the API key from config.json into the credential store.");
}

}  // namespace

const std::vector<ConfigKey>& DEFAULT_CONFIG() {
    // Built once, on first use, and never changed afterwards. Pointers from find_config_key
    // therefore stay valid for the rest of the run.
    static const std::vector<ConfigKey> table = build_defaults();
    return table;
}

// Gives null for a name that is not in the table. Loading and saving use this to drop unknown
// keys.
const ConfigKey* find_config_key(std::string_view key) {
    for (const auto& k : DEFAULT_CONFIG())
        if (k.key == key) return &k;
    return nullptr;
}

Json default_config_json() {
    Json out = Json::object();
    for (const auto& k : DEFAULT_CONFIG()) out[std::string(k.key)] = k.default_value;
    return out;
}

// The order of the names is the order in which correction messages appear. Each name must exist in
// the defaults table, because load_config dereferences the lookup without a test. The language is
// left out: apply_language handles it after these.
const std::vector<std::string_view>& CHECK_ORDER() {
    static const std::vector<std::string_view> order = {
        "trigger", "model", "compute_type", "cpu_compute_type", "device", "insert_method", "mode",
        "preview_max_chars", "preview_pos",
        "streaming_chunk_seconds", "streaming_silence_seconds", "streaming_max_buffer_seconds",
        "command_hold_seconds", "ai_timeout", "cleanup_timeout",
        "command_word", "ai_provider", "ai_model", "cleanup_model", "cleanup_keep_alive", "ollama_url",
        "streaming_insert", "bug_report_email", "bug_report_method", "update_manifest_url",
        "last_notified_version", "ai_api_key", "command_trigger",
        "sample_rate", "beam_size", "file_transcribe_batch_limit", "file_transcribe_supported_exts",
        "file_transcribe_format", "file_transcribe_folder",
        "min_record_seconds", "max_record_seconds", "clipboard_restore_delay_ms", "clipboard_read_timeout_ms",
        "last_update_check",
        "vad_filter", "add_trailing_space", "strip_whitespace", "allow_multiline", "beep",
        "filter_hallucinations", "tray_icon", "local_files_only", "autostart", "first_run_done",
        "voice_commands", "require_command_word", "command_via_hold", "ai_edit", "save_recordings",
        "auto_update_check", "transcript_history", "personal_vocab_enabled", "corrections_enabled",
        "snippets_enabled", "file_transcribe_enabled", "translate_to_english", "auto_cleanup", "per_app_modes",
        "cleanup_level", "trigger_hold",
    };
    return order;
}

// ---- Config ----

Config::Config() : values_(Json::object()) {}
// Anything but an object becomes an empty object, because `set` indexes values_ by key and the
// JSON library throws when that is done on a list or a number.
Config::Config(Json values) : values_(values.is_object() ? std::move(values) : Json::object()) {}

// Returns a copy, so the caller can use it after the lock is gone. A missing key and a stored null
// look the same here; `contains` tells them apart, which matters for the language, where null
// means automatic.
Json Config::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Json* v = util::find_member(values_, key);
    return v ? *v : Json();
}

bool Config::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return util::find_member(values_, key) != nullptr;
}

std::string Config::get_string(std::string_view key, std::string_view fallback) const {
    std::lock_guard lock(mutex_);
    return util::string_or(values_, key, fallback);
}

bool Config::get_bool(std::string_view key, bool fallback) const {
    std::lock_guard lock(mutex_);
    return util::get_bool(values_, key).value_or(fallback);
}

double Config::get_number(std::string_view key, double fallback) const {
    std::lock_guard lock(mutex_);
    return util::get_number(values_, key).value_or(fallback);
}

std::int64_t Config::get_int(std::string_view key, std::int64_t fallback) const {
    std::lock_guard lock(mutex_);
    if (auto i = util::get_int(values_, key)) return *i;
    // A number that is not available as an integer is cut toward zero: 2.9 gives 2. The finite
    // test and the bound keep the cast within the 64-bit range; otherwise the fallback is
    // returned.
    if (auto d = util::get_number(values_, key); d && std::isfinite(*d) && std::abs(*d) < 9.2e18)
        return static_cast<std::int64_t>(*d);
    return fallback;
}

// Stores the value unchecked. Range and type checks belong to load_config, so a bad value set here
// is corrected only when the saved file is loaded again.
void Config::set(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
}

Json Config::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// load_config puts this text among the values. It is not a key of the defaults table, so saving
// does not write it to the file.
std::string Config::parse_warn() const { return get_string("parse_warn"); }

std::vector<std::string> Config::config_corrections() const {
    std::vector<std::string> out;
    // Works on a copy of the list, so the mutex is not held during the loop.
    const Json list = get("config_corrections");
    if (list.is_array())
        for (const auto& item : list)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// ---- operations ----

std::filesystem::path ensure_data_dir() {
    // 0700 leaves the folders to their owner alone; they hold the settings and the models.
    util::make_dirs(DATA_DIR(), 0700);
    util::make_dirs(MODELS_DIR(), 0700);
    return DATA_DIR();
}

std::filesystem::path ensure_recordings_dir() {
    util::make_dirs(RECORDINGS_DIR(), 0700);
    return RECORDINGS_DIR();
}

std::string config_file_text(const Json& object) {
    util::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = true;
    return util::dump_json(object, options);
}

// The order of the steps matters: defaults first, so that each key exists; then the file, the
// checks and the language; and the API key last, when its type is certain. A file that cannot be
// read or parsed leaves the defaults in force and a text in parse_warn.
ConfigPtr load_config() {
    ensure_data_dir();
    Json values = default_config_json();
    std::string parse_warn;

    std::error_code ec;
    const auto path = CONFIG_PATH();
    if (std::filesystem::exists(path, ec)) {
        const util::ReadResult read = util::read_file(path, kMaxConfigBytes);
        std::string failure = read.error;
        if (read.data) {
            util::JsonParseResult parsed = util::parse_json(*read.data);
            if (!parsed.value) {
                failure = parsed.error;
            } else if (parsed.value->is_object()) {
                Json& file = *parsed.value;
                // A file with "hotkey" but no "trigger" still sets the trigger. This must come
                // before the copy below, which drops "hotkey" because the table does not know it.
                if (!file.contains("trigger") && file.contains("hotkey")) file["trigger"] = file["hotkey"];
                for (auto it = file.begin(); it != file.end(); ++it)
                    if (find_config_key(it.key()) != nullptr) values[it.key()] = it.value();
            }
        }
        if (!failure.empty()) parse_warn = util::pyformat("Could not parse config.json (%s); using defaults.", failure);
    } else {
        // First start: the defaults go to disk. The result is not needed, since `values` already
        // holds the same settings.
        write_config_file(default_config_json(), nullptr);
    }

    std::vector<std::string> corrections;
    for (std::string_view key : CHECK_ORDER()) apply_check(values, *find_config_key(key), corrections);
    apply_language(values, corrections);

    auto config = std::make_shared<Config>();
    // The credential rule: a key found in the file moves into the credential store.
    const std::string file_key = values[std::string(kApiKey)].get<std::string>();
    auto store = credential_store();
    // The file wins over the store: a key typed into config.json replaces the one stored earlier.
    // The check has already made the value a string, so reading it as text cannot throw.
    if (!file_key.empty()) {
        std::string error;
        // The key is erased from the file only after the store has accepted it. If the program
        // stops in between, the key is in both places and the next load simply repeats the move.
        if (store->store(std::string(kApiKey), file_key, &error)) {
            config->stored_api_key_ = file_key;
            remove_api_key_from_file();
        } else {
            // stored_api_key_ stays empty here, so the next save_config sees a difference and
            // tries the move again, while unmoved_api_key_ tells it to leave the key in the file
            // until then.
            config->unmoved_api_key_ = file_key;
            log().warning("Could not move the API key into the credential store (%s); it stays in config.json "
                          "until it can be moved.",
                          error);
        }
    } else {
        const CredentialResult found = store->lookup(std::string(kApiKey));
        // A lookup can succeed without a value, which just means that no key is stored; only a
        // failed lookup is logged.
        if (found.ok && found.value) {
            values[std::string(kApiKey)] = *found.value;
            config->stored_api_key_ = *found.value;
        } else if (!found.ok) {
            log().info("Credential store unavailable (%s); no API key loaded.", found.error);
        }
    }
    // Runs after the lookup so that a key from the store is masked too, and before the messages
    // are copied into the values below.
    redact_secret(corrections, values[std::string(kApiKey)].get<std::string>());

    values["parse_warn"] = parse_warn;
    values["config_corrections"] = corrections;
    // Set without the mutex: no other thread can see this object before it is returned.
    config->values_ = std::move(values);
    return config;
}

// Brings the credential store up to date first and then writes the file, because what the file may
// contain depends on whether the store took the key. False means that the file was not written;
// trouble with the store is only logged.
bool save_config(Config& config) {
    std::lock_guard save_lock(g_save_mutex);
    ensure_data_dir();
    Json snapshot;
    std::string api_key;
    {
        // The values are copied in one go and the mutex is released, so other threads can read and
        // change settings during the slow store and disk work. A change made after this point is
        // left for the next save.
        std::lock_guard lock(config.mutex_);
        snapshot = config.values_;
        api_key = util::string_or(snapshot, kApiKey, "");
    }

    // Keep the credential store in step with the dictionary.
    auto store = credential_store();
    std::string stored;
    std::string unmoved;
    {
        std::lock_guard lock(config.mutex_);
        stored = config.stored_api_key_;
        unmoved = config.unmoved_api_key_;
    }
    // stored_api_key_ mirrors what the store is known to hold, so an unchanged key costs no access
    // to it.
    if (api_key != stored) {
        std::string error;
        // An empty key means that the user cleared it, so the entry is removed instead of storing
        // empty text.
        const bool ok = api_key.empty() ? store->remove(std::string(kApiKey), &error)
                                        : store->store(std::string(kApiKey), api_key, &error);
        if (ok) {
            // Both are updated only on success. After a failure `stored` keeps its old value, so
            // the next save finds the difference again and retries.
            stored = api_key;
            unmoved.clear();
        } else {
            log().warning("Could not update the API key in the credential store: %s", error);
        }
    }
    {
        std::lock_guard lock(config.mutex_);
        config.stored_api_key_ = stored;
        config.unmoved_api_key_ = unmoved;
    }

    // Only keys of the defaults table are copied, which keeps parse_warn and config_corrections
    // out of the file.
    Json object = Json::object();
    for (const auto& k : DEFAULT_CONFIG()) {
        const std::string key(k.key);
        const Json* v = util::find_member(snapshot, key);
        if (v == nullptr) continue;
        object[key] = *v;
    }
    // The key is written as text only if it came from the file, could not be moved and is still
    // the current one. With "abc" unmoved and the store still failing, "abc" stays; once the store
    // accepts it, `unmoved` is empty and "" is written. A different key that the store refuses
    // lives on in this Config only.
    if (object.contains(std::string(kApiKey)))
        object[std::string(kApiKey)] = (!unmoved.empty() && api_key == unmoved) ? unmoved : "";

    std::string error;
    if (!write_config_file(object, &error)) {
        log().warning("Could not save config.json: %s", error);
        return false;
    }
    return true;
}

// Merges the named keys into the file as it is on disk, so settings changed there by someone else
// survive. save_config would overwrite them with this Config's values.
bool save_config_keys(Config& config, const std::vector<std::string>& keys) {
    std::lock_guard save_lock(g_save_mutex);
    ensure_data_dir();
    // Held from the read to the write; released in between, another writer's change could be lost.
    util::FileLock lock(config_lock_path());
    const util::ReadResult read = util::read_file(CONFIG_PATH(), kMaxConfigBytes);
    std::optional<Json> file;
    if (read.data) file = util::parse_json(*read.data).value;
    if (!file || !file->is_object()) {
        // Nothing trustworthy to merge into: the whole dictionary is the best copy.
        Json object = Json::object();
        const Json snapshot = config.snapshot();
        for (const auto& k : DEFAULT_CONFIG()) {
            const Json* v = util::find_member(snapshot, k.key);
            if (v != nullptr) object[std::string(k.key)] = k.key == kApiKey ? Json("") : *v;
        }
        std::string error;
        // This path keeps a copy of a damaged file before replacing it. The API key is written as
        // "" here.
        if (!write_config_locked(object, &error)) log().warning("Could not save config.json: %s", error);
        return error.empty();
    }
    for (const auto& key : keys) {
        // The API key goes to disk only through save_config, which deals with the store as well.
        // Names outside the table are ignored.
        if (key == kApiKey || find_config_key(key) == nullptr) continue;
        (*file)[key] = config.get(key);
    }
    // No copy of the old file is needed: it has just been parsed as an object under the same lock.
    const std::string error = util::write_file_atomic(CONFIG_PATH(), config_file_text(*file), 0600);
    if (!error.empty()) {
        log().warning("Could not save config.json: %s", error);
        return false;
    }
    return true;
}

std::filesystem::path resolve_download_root(const Config& config) {
    const Json root = config.get("download_root");
    // A folder set by the user is returned as it stands and is not created here. Null, the
    // default, and empty text lead to the models folder, which is created first.
    if (root.is_string() && !root.get_ref<const std::string&>().empty()) return root.get<std::string>();
    ensure_data_dir();
    return MODELS_DIR();
}

}  // namespace loquanta::core
