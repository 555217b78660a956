// The Windows side of the automatic Ollama install: the installer is opened
// with readers-only sharing (nobody can rewrite it until it has run), its
// Authenticode signature is verified with WinVerifyTrust and its signer must
// be OLLAMA_PUBLISHER, and it runs without a console window.
#include "ai/installer_host.hpp"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>

namespace loquanta::ai {

namespace {

// The first call only measures. With an explicit byte count the length has no terminator in it, so
// the string is sized exactly and the second call fills it. Empty input returns early because
// MultiByteToWideChar rejects a length of zero.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string last_error_text() {
    // Read before anything else, since a later API call could overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    char buffer[512] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                     buffer, sizeof buffer, nullptr);
    // FormatMessageA returns the length it wrote, 0 on failure, so an unknown code gives an empty
    // text and ends up as "error N". System messages end in a line break, which the loop strips.
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

// One argument as CreateProcess's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    // An empty argument still needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so a run is counted and written once
        // the next character is known. Before a quote it is doubled plus one: one backslash and a
        // quote become three backslashes and the quote. Before any other character it stays as it
        // was.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // A run at the end stands before the closing quote and is doubled, otherwise its last
    // backslash would escape that quote and the next argument would be swallowed.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

class WindowsInstallerHost : public InstallerHost {
public:
    std::shared_ptr<void> hold_against_writers(const std::filesystem::path& file, std::string& error) override {
        // Sharing for reading only makes later opens for writing or deletion fail while this
        // handle lives; the open itself fails if somebody already has the file open for writing.
        HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error = last_error_text();
            return nullptr;
        }
        return std::shared_ptr<void>(h, [](void* handle) { ::CloseHandle(static_cast<HANDLE>(handle)); });
    }

    bool signature_verified(const std::filesystem::path& file) override {
        const std::wstring path = file.wstring();
        WINTRUST_FILE_INFO file_info{};
        file_info.cbStruct = sizeof file_info;
        file_info.pcwszFilePath = path.c_str();

        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file_info;
        // Verifying leaves state behind in hWVTStateData, which the signer lookup reads. It stays
        // allocated until the closing call, so no path may return in between.
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        bool publisher_ok = false;
        if (status == ERROR_SUCCESS) {
            // The signer's certificate is the first of the verified chain.
            CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
            CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
            if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain[0].pCert != nullptr) {
                wchar_t name[256] = {};
                ::CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                                     256);
                // The match is exact, case included.
                publisher_ok = std::wstring(name) == wide(OLLAMA_PUBLISHER);
            }
        }
        // Needed after a failed check as well. The provider and signer pointers belong to this
        // state and must not be used afterwards.
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        return status == ERROR_SUCCESS && publisher_ok;
    }

    InstallerRun run_and_wait(const std::filesystem::path& file, const std::vector<std::string>& args) override {
        InstallerRun run;
        std::wstring command = quote_argument(file.wstring());
        for (const auto& a : args) command += L" " + quote_argument(wide(a));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // The path is given as the application name, so Windows need not work it out from the
        // command line, which repeats it as the first argument. The command must be a writable
        // buffer because CreateProcessW may modify it.
        if (!::CreateProcessW(file.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &process)) {
            run.error = last_error_text();
            return run;
        }
        // A started installer may still have failed: its exit code is passed on unjudged, and -1
        // remains if the code cannot be read.
        run.started = true;
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (::GetExitCodeProcess(process.hProcess, &code)) run.exit_code = static_cast<int>(code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return run;
    }
};

}  // namespace

std::shared_ptr<InstallerHost> make_installer_host() { return std::make_shared<WindowsInstallerHost>(); }

}  // namespace loquanta::ai
