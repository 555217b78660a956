/*
 * Finds the home directory and the per-user data root from wide environment variables, asking the
 * shell when the home variables give nothing.
 */
#include "core/constants.hpp"
#include "core/paths_platform.hpp"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

namespace loquanta::core {

namespace {

// Wide, so that a user name outside the ANSI code page survives.
std::wstring env(const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    return v ? std::wstring(v) : std::wstring();
}

}  // namespace

fs::path home_dir() {
    // USERPROFILE wins over HOME when both are set; an empty value counts as missing.
    for (const wchar_t* name : {L"USERPROFILE", L"HOME"}) {
        const std::wstring home = env(name);
        if (!home.empty()) return home;
    }
    wchar_t* profile = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) {
        // Copies the text first, because the shell's buffer is freed before returning.
        fs::path home(profile);
        ::CoTaskMemFree(profile);
        return home;
    }
    return fs::current_path();
}

fs::path data_root() {
    const std::wstring base = env(L"LOCALAPPDATA");
    return base.empty() ? home_dir() / "AppData" / "Local" : fs::path(base);
}

}  // namespace loquanta::core
