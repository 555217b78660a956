#include "personal/modes.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "personal/json_store.hpp"
#include "util/text.hpp"

#include <system_error>

namespace loquanta::personal {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() {
    static const core::Logger logger = core::get_logger("parlino.modes");
    return logger;
}

Json make_mode(std::string_view name, std::initializer_list<std::string_view> apps, std::string_view prompt,
               std::string_view tone) {
    Json mode = Json::object();
    mode["name"] = name;
    mode["enabled"] = true;
    mode["apps"] = Json::array();
    for (auto app : apps) mode["apps"].push_back(app);
    mode["prompt"] = prompt;
    mode["tone"] = tone;
    return mode;
}

std::string normalise_app(std::string_view app) { return util::to_lower(util::strip(app)); }

bool is_true(const Json& object, std::string_view key) {
    const Json* v = util::find_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool named_default(const Json& mode) {
    const Json* name = util::find_member(mode, "name");
    return name && name->is_string() && name->get_ref<const std::string&>() == "Default";
}

}  // namespace

Json BUILTIN_MODES() {
    Json modes = Json::array();
    modes.push_back(_FALLBACK_MODE());
    modes.push_back(make_mode("Email", {"outlook.exe", "thunderbird.exe", "mail.exe", "hxoutlook.exe",
                               // the same programs on Linux
                               "thunderbird", "thunderbird-bin", "evolution", "geary", "betterbird", "kmail"},
                              "This is formal business email. Use proper punctuation, capitalization, and a "
                              "professional tone.",
                              "formal"));
    modes.push_back(make_mode("Chat/Slack",
                              {"slack.exe", "discord.exe", "teams.exe", "ms-teams.exe", "telegram.exe", "whatsapp.exe",
                               "slack", "discord", "teams-for-linux", "telegram-desktop", "signal-desktop",
                               "element-desktop"},
                              "This is casual chat. Keep it concise, natural, and conversational. It is OK to skip "
                              "formal punctuation.",
                              "casual"));
    modes.push_back(make_mode("Code",
                              {"code.exe", "vscode.exe", "devenv.exe", "sublime_text.exe", "pycharm64.exe", "idea64.exe",
                               "windowsterminal.exe",
                               "code", "codium", "code-oss", "sublime_text", "pycharm", "idea", "gnome-terminal-server",
                               "konsole", "kitty", "alacritty", "xterm", "urxvt", "xfce4-terminal", "wezterm-gui",
                               "foot"},
                              "User is writing code. Do NOT reformat, do NOT fix grammar, do NOT add punctuation. "
                              "Keep code as code.",
                              "code-aware"));
    return modes;
}

Json _FALLBACK_MODE() {
    return make_mode("Default", {}, "Hello. This is a dictation. Add commas, periods, and proper capitalization.",
                     "neutral");
}

fs::path modes_path() { return core::MODES_PATH(); }

bool _valid_mode(const Json& entry) {
    if (!entry.is_object()) return false;
    const Json* name = util::find_member(entry, "name");
    const Json* enabled = util::find_member(entry, "enabled");
    const Json* apps = util::find_member(entry, "apps");
    const Json* prompt = util::find_member(entry, "prompt");
    const Json* tone = util::find_member(entry, "tone");
    if (!name || !enabled || !apps || !prompt || !tone) return false;
    if (!name->is_string() || util::is_blank(name->get_ref<const std::string&>())) return false;
    if (!enabled->is_boolean()) return false;
    if (!apps->is_array()) return false;
    for (const auto& app : *apps) {
        if (!app.is_string()) return false;
    }
    return prompt->is_string() && tone->is_string();
}

Json load_modes(const fs::path& path, bool seed) {
    try {
        std::error_code ec;
        if (path.empty() || !fs::exists(path, ec) || fs::file_size(path, ec) == 0) {
            Json modes = BUILTIN_MODES();
            if (seed && !path.empty()) save_modes(path, modes);
            return modes;
        }
        StoreRead read = read_json_store(path);
        if (!read.value || !read.value->is_array()) {
            log().warning("modes: load failed; using builtin modes: %s",
                          read.value ? std::string("top level is not a list") : read.error);
            return BUILTIN_MODES();
        }
        Json kept = Json::array();
        for (const auto& entry : *read.value) {
            if (_valid_mode(entry)) kept.push_back(entry);
        }
        if (kept.empty()) return BUILTIN_MODES();
        bool has_default = false;
        for (const auto& mode : kept) has_default = has_default || named_default(mode);
        if (!has_default) kept.insert(kept.begin(), _FALLBACK_MODE());
        return kept;
    } catch (...) {
        log().warning("modes: load failed; using builtin modes: %s",
                      core::Logger::describe_exception(std::current_exception()));
        return BUILTIN_MODES();
    }
}

bool save_modes(const fs::path& path, const Json& modes) {
    try {
        const std::string error = write_json_store(path, modes.is_array() ? modes : Json::array());
        if (error.empty()) return true;
        log().debug("modes: save failed: %s", error);
    } catch (...) {
        log().debug("modes: save failed");
    }
    return false;
}

Json resolve_mode(const std::optional<std::string>& foreground_exe, const Json& modes) {
    try {
        const std::string exe = normalise_app(foreground_exe.value_or(""));
        const Json* catch_all = nullptr;
        if (modes.is_array()) {
            for (const auto& mode : modes) {
                if (!mode.is_object() || !is_true(mode, "enabled")) continue;
                const Json* apps = util::find_member(mode, "apps");
                if (apps == nullptr || apps->is_null() || (apps->is_array() && apps->empty())) {
                    if (catch_all == nullptr) catch_all = &mode;
                    continue;
                }
                if (exe.empty() || !apps->is_array()) continue;
                for (const auto& app : *apps) {
                    if (app.is_string() && normalise_app(app.get_ref<const std::string&>()) == exe) return mode;
                }
            }
            if (catch_all != nullptr) return *catch_all;
            for (const auto& mode : modes) {
                if (mode.is_object() && named_default(mode)) return mode;
            }
        }
        return _FALLBACK_MODE();
    } catch (...) {
        log().debug("resolve_mode failed");
        return _FALLBACK_MODE();
    }
}

}  // namespace loquanta::personal
