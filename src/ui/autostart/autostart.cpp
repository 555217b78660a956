#include "ui/autostart/autostart.hpp"

#include "core/constants.hpp"
#include "util/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace loquanta::ui::autostart {

namespace fs = std::filesystem;

namespace {

fs::path own_executable() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    return n > 0 ? fs::path(std::wstring(buffer, n)) : fs::path();
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
#endif
}

#ifdef _WIN32
class RunKeyAutostart final : public AutostartBackend {
public:
    explicit RunKeyAutostart(fs::path exe) : exe_(std::move(exe)) {}

    bool is_enabled() override {
        DWORD size = 0;
        const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kKey, L"Parlino", RRF_RT_REG_SZ, nullptr, nullptr, &size);
        return rc == ERROR_SUCCESS && size > sizeof(wchar_t);
    }

    bool set_enabled(bool enabled) override {
        HKEY key = nullptr;
        if (enabled) {
            if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
                ERROR_SUCCESS)
                return false;
            const std::wstring command = L"\"" + exe_.wstring() + L"\" --background";
            const LSTATUS rc = RegSetValueExW(key, L"Parlino", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
            return rc == ERROR_SUCCESS;
        }
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
        const LSTATUS rc = RegDeleteValueW(key, L"Parlino");
        RegCloseKey(key);
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    fs::path exe_;
};
#endif

class XdgAutostart final : public AutostartBackend {
public:
    XdgAutostart(fs::path dir, fs::path exe) : dir_(std::move(dir)), exe_(std::move(exe)) {}

    bool is_enabled() override {
        try {
            const auto text = util::read_file(dir_ / XDG_ENTRY_NAME, 1u << 16).data;
            if (!text) return false;
            // Enabled when it runs something and is not hidden.
            bool exec = false, hidden = false;
            std::size_t pos = 0;
            while (pos <= text->size()) {
                const std::size_t end = std::min(text->find('\n', pos), text->size());
                const std::string line = text->substr(pos, end - pos);
                if (line.rfind("Exec=", 0) == 0 && line.size() > 5) exec = true;
                if (line == "Hidden=true") hidden = true;
                pos = end + 1;
            }
            return exec && !hidden;
        } catch (...) {
            return false;
        }
    }

    bool set_enabled(bool enabled) override {
        try {
            const fs::path entry = dir_ / XDG_ENTRY_NAME;
            std::error_code ec;
            if (!enabled) {
                fs::remove(entry, ec);
                return !ec;
            }
            const std::string exec = desktop_exec_line(exe_);
            if (exec.empty()) return false;
            fs::create_directories(dir_, ec);
            if (ec) return false;
            const std::string text = "[Desktop Entry]\nType=Application\nName=Loquanta\n"
                                     "Comment=Local speech-to-text dictation (background runtime)\n"
                                     "Exec=" + exec + "\nIcon=parlino\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
            return util::write_file_atomic(entry, text).empty();
        } catch (...) {
            return false;
        }
    }

private:
    fs::path dir_;
    fs::path exe_;
};

class NoAutostart final : public AutostartBackend {
public:
    bool is_enabled() override { return false; }
    bool set_enabled(bool) override { return false; }
};

}  // namespace

fs::path xdg_autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') return fs::path(config) / "autostart";
    return core::home_dir() / ".config" / "autostart";
}

std::string desktop_exec_line(const fs::path& executable) {
    const std::string path = executable.string();
    if (path.empty()) return {};
    std::string quoted = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
        // Inside a quoted argument these four take a backslash...
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // ...and the value as a whole escapes backslashes again and doubles '%'
    // (a field code otherwise).
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value + " --background";
}

std::unique_ptr<AutostartBackend> make_xdg_autostart(fs::path dir, fs::path executable) {
    return std::make_unique<XdgAutostart>(std::move(dir), std::move(executable));
}

std::unique_ptr<AutostartBackend> make_autostart(std::optional<fs::path> executable) {
    fs::path exe = executable ? *executable : own_executable();
#if defined(_WIN32)
    return std::make_unique<RunKeyAutostart>(std::move(exe));
#elif defined(__linux__)
    return make_xdg_autostart(xdg_autostart_dir(), std::move(exe));
#else
    (void)exe;
    return std::make_unique<NoAutostart>();
#endif
}

bool is_enabled() {
    try {
        return make_autostart()->is_enabled();
    } catch (...) {
        return false;
    }
}

bool set_enabled(bool enabled) {
    try {
        return make_autostart()->set_enabled(enabled);
    } catch (...) {
        return false;
    }
}

}  // namespace loquanta::ui::autostart
