// The Secret Service store against a real gnome-keyring in the rig's D-Bus session.
#include "core/credential_store.hpp"
#include "support/rig.hpp"

#include <gtest/gtest.h>

using namespace loquanta::core;

// Walks one entry through its life: create, overwrite, read back, delete. It runs against a real
// service, so the steps depend on each other in this order.
TEST(SecretServiceStore, StoresLooksUpAndRemoves) {
    LOQUANTA_REQUIRE_RIG("keyring");
    auto store = make_secret_service_store();
    // The process id keeps runs that share a keyring from touching each other's entry.
    const std::string account = "test-account-" + std::to_string(::getpid());
    std::string error;
    ASSERT_TRUE(store->store(account, "sk-first", &error)) << error;
    auto found = store->lookup(account);
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "sk-first");
    ASSERT_TRUE(store->store(account, "sk-second \xC3\xA9", &error)) << error;
    EXPECT_EQ(store->lookup(account).value, "sk-second \xC3\xA9");
    ASSERT_TRUE(store->remove(account, &error)) << error;
    found = store->lookup(account);
    // A missing entry is a successful lookup without a value, not an error.
    EXPECT_TRUE(found.ok);
    EXPECT_FALSE(found.value);
}

TEST(SecretServiceStore, NoSessionBusIsReportedNotHung) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copies the text, since the pointer from getenv may not survive the changes below.
    const std::string saved = old ? old : "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_runtime = runtime ? runtime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    // Both variables had to change, because D-Bus clients can also find the session bus through a
    // socket in the runtime directory.
    auto found = make_secret_service_store()->lookup("x");
    EXPECT_FALSE(found.ok);
    EXPECT_EQ(found.error, "no D-Bus session bus");
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}
