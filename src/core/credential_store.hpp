#pragma once
// Where secrets (the AI provider's API key) live: the operating system's
// credential store, filed under the application name "Parlino". Never the
// configuration file, a log line or a message.

#include <memory>
#include <optional>
#include <string>

namespace loquanta::core {

struct CredentialResult {
    bool ok = false;                   // the store answered
    std::optional<std::string> value;  // the secret, when one is stored
    std::string error;                 // why the store did not answer
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialResult lookup(const std::string& account) = 0;
    virtual bool store(const std::string& account, const std::string& secret, std::string* error) = 0;
    virtual bool remove(const std::string& account, std::string* error) = 0;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret (Linux).
std::shared_ptr<CredentialStore> make_secret_service_store();
// The Windows Credential Manager: generic credentials named "Parlino/<account>".
std::shared_ptr<CredentialStore> make_credential_manager_store();
// This system's store: one of the two above.
std::shared_ptr<CredentialStore> make_system_credential_store();

// Keeps secrets in memory only; for tests and when no store exists.
std::shared_ptr<CredentialStore> make_memory_store();

// The process-wide store that the configuration uses; tests replace it.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace loquanta::core
