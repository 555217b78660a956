#include "core/credential_store.hpp"

#include "core/constants.hpp"

#include <map>
#include <mutex>

namespace loquanta::core {

namespace {

class MemoryStore : public CredentialStore {
public:
    CredentialResult lookup(const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find(account);
        if (it == secrets_.end()) return {true, std::nullopt, {}};
        return {true, it->second, {}};
    }
    bool store(const std::string& account, const std::string& secret, std::string*) override {
        std::lock_guard lock(mutex_);
        secrets_[account] = secret;
        return true;
    }
    bool remove(const std::string& account, std::string*) override {
        std::lock_guard lock(mutex_);
        secrets_.erase(account);
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> make_memory_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = make_system_credential_store();
    return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

}  // namespace loquanta::core
