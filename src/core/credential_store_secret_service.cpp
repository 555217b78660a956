/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls. Each operation
 * first checks that a session bus seems to exist, then addresses the item by two attributes, the
 * application name and the account. Errors from libsecret arrive as a GError, which take_error()
 * turns into text and frees. This store is also the one make_system_credential_store() returns
 * here.
 */
#include "core/credential_store.hpp"

#include "core/constants.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace loquanta::core {

namespace {

// The attribute names and types that the calls below must match in their argument lists. The null
// name ends the attribute table, and the static lifetime lets the pointer stay valid between
// calls.
const SecretSchema* parlino_schema() {
    static const SecretSchema schema = {
        "org.loquanta.Parlino",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Without a session bus libsecret would try to auto-launch one; say "unavailable" instead.
bool session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address that is set but empty counts as no address, and the socket is tried next.
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // With an error code, exists() reports an unreadable path as false instead of throwing.
    std::error_code ec;
    return runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Takes ownership of the error: the text is copied before the free, so the caller must not use the
// pointer afterwards. A null error or message gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceStore : public CredentialStore {
public:
    CredentialResult lookup(const std::string& account) override {
        if (!session_bus_available()) return {false, std::nullopt, "no D-Bus session bus"};
        GError* error = nullptr;
        const std::string app(APP_NAME);
        // The attributes are passed as name and value pairs, and the last nullptr ends the list.
        gchar* secret = secret_password_lookup_sync(parlino_schema(), nullptr, &error, "application", app.c_str(),
                                                    "account", account.c_str(), nullptr);
        // The error has to be tested before the result, since a null secret alone means only that
        // nothing is stored.
        if (error != nullptr) return {false, std::nullopt, take_error(error)};
        if (secret == nullptr) return {true, std::nullopt, {}};
        std::string value(secret);
        // libsecret's own free function clears the memory before releasing it, which a plain free
        // would not do.
        secret_password_free(secret);
        return {true, std::move(value), {}};
    }

    bool store(const std::string& account, const std::string& secret, std::string* error_out) override {
        if (!session_bus_available()) {
            if (error_out) *error_out = "no D-Bus session bus";
            return false;
        }
        GError* error = nullptr;
        const std::string app(APP_NAME);
        // The label is what a keyring program displays; lookup and removal go by the attributes.
        // Storing the same account again replaces its item.
        const std::string label = app + " " + account;
        const gboolean ok = secret_password_store_sync(parlino_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, "application", app.c_str(),
                                                       "account", account.c_str(), nullptr);
        if (error != nullptr) {
            const std::string text = take_error(error);
            // take_error() has already run, so the GError is freed even when the caller passes no
            // place for the text.
            if (error_out) *error_out = text;
            return false;
        }
        return ok != FALSE;
    }

    bool remove(const std::string& account, std::string* error_out) override {
        if (!session_bus_available()) {
            if (error_out) *error_out = "no D-Bus session bus";
            return false;
        }
        GError* error = nullptr;
        const std::string app(APP_NAME);
        // The return value tells whether an item was removed. It is ignored, so removing an
        // account that has no secret succeeds, as in the other stores.
        secret_password_clear_sync(parlino_schema(), nullptr, &error, "application", app.c_str(), "account",
                                   account.c_str(), nullptr);
        if (error != nullptr) {
            const std::string text = take_error(error);
            if (error_out) *error_out = text;
            return false;
        }
        return true;
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }
std::shared_ptr<CredentialStore> make_system_credential_store() { return make_secret_service_store(); }

}  // namespace loquanta::core
