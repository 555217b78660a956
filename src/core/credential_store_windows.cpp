/*
 * Keeps secrets in the Windows Credential Manager, one generic credential per account. The three
 * operations find it by the same target_name(), so store, lookup and remove must keep using that
 * function to meet the same entry. An entry that does not exist is a normal result for lookup and
 * remove; other failures become error text.
 */
#include "core/credential_store.hpp"

#include "core/constants.hpp"
#include "util/win32_text.hpp"

#include <windows.h>
#include <wincred.h>

namespace loquanta::core {

namespace {

// One generic credential per account, "Parlino/<account>", kept for the
// user on this computer (not roamed to other machines).
std::wstring target_name(const std::string& account) {
    return util::widen(std::string(APP_NAME) + "/" + account);
}

class CredentialManagerStore : public CredentialStore {
public:
    CredentialResult lookup(const std::string& account) override {
        PCREDENTIALW cred = nullptr;
        if (!::CredReadW(target_name(account).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            // Read straight away, because a later system call may overwrite the thread's last
            // error.
            const DWORD code = ::GetLastError();
            // The store answered that there is no such entry, which callers must be able to tell
            // from a failure.
            if (code == ERROR_NOT_FOUND) return {true, std::nullopt, {}};
            return {false, std::nullopt, util::win32_error_text(code)};
        }
        // The blob is raw bytes without a terminator, so its length comes from the size field. The
        // copy is made before the system's buffer is wiped and freed.
        std::string value(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        ::CredFree(cred);
        return {true, std::move(value), {}};
    }

    bool store(const std::string& account, const std::string& secret, std::string* error) override {
        // Named variables, because the structure holds bare pointers that must stay valid until
        // CredWriteW returns.
        std::wstring target = target_name(account);
        std::wstring user = util::widen(account);
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.UserName = user.data();
        // Counts bytes without a terminator, which matches how lookup() rebuilds the string.
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
        // The field is not const, but CredWriteW only reads from it.
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        if (!::CredWriteW(&cred, 0)) {
            if (error) *error = util::last_error_text();
            return false;
        }
        return true;
    }

    bool remove(const std::string& account, std::string* error) override {
        if (!::CredDeleteW(target_name(account).c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD code = ::GetLastError();
            // The entry is already gone, which is what the caller wanted.
            if (code == ERROR_NOT_FOUND) return true;
            if (error) *error = util::win32_error_text(code);
            return false;
        }
        return true;
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_manager_store() { return std::make_shared<CredentialManagerStore>(); }
std::shared_ptr<CredentialStore> make_system_credential_store() { return make_credential_manager_store(); }

}  // namespace loquanta::core
