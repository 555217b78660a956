#include "platform/linux_common/freedesktop_notifier.hpp"

#include "core/constants.hpp"

#include <gio/gio.h>

namespace loquanta::platform::linux_common {

namespace {

constexpr int kCallTimeoutMs = 2000;

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
};

}  // namespace

FreedesktopNotifier::FreedesktopNotifier(std::string app_name, std::string icon)
    : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

bool FreedesktopNotifier::show(const Notice& notice) {
    // The bus is looked up for every notice: the session bus of a process
    // started before the desktop may appear later, and g_bus_get_sync
    // shares one connection per process anyway.
    GErrorHolder bus_error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error.error);
    if (!bus) return false;
    unsigned replaces = 0;
    {
        std::lock_guard guard(lock_);
        auto it = shown_.find(notice.cause);
        if (it != shown_.end()) replaces = it->second;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("loquanta"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, icon_.c_str(),
                                   notice.title.c_str(), notice.body.c_str(), &actions, &hints, -1);
    GErrorHolder call_error;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &call_error.error);
    g_object_unref(bus);
    if (!reply) return false;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    std::lock_guard guard(lock_);
    shown_[notice.cause] = id;
    return true;
}

}  // namespace loquanta::platform::linux_common
