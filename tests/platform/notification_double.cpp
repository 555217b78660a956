#include "notification_double.hpp"

#include <gio/gio.h>

#include <chrono>

namespace loquanta::test {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

struct NotificationDouble::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ReceivedNotice> received;
    std::uint32_t next_id = 1;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            ReceivedNotice r{app, replaces, summary, body, 0};
            {
                std::lock_guard guard(self->lock);
                r.id = replaces != 0 ? replaces : self->next_id++;
                self->received.push_back(r);
            }
            self->changed.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "notification-double", "loquanta", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
};

NotificationDouble::NotificationDouble() : impl_(new Impl) {
    GError* error = nullptr;
    impl_->context = g_main_context_new();
    // A private connection: the name belongs to the double, not to the
    // connection the code under test shares within this process.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
        g_main_context_push_thread_default(impl_->context);
        impl_->bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_main_context_pop_thread_default(impl_->context);
        g_free(address);
    }
    if (!impl_->bus) {
        error_ = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return;
    }
    impl_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(impl_->context);
    impl_->registration = g_dbus_connection_register_object(impl_->bus, "/org/freedesktop/Notifications",
                                                            impl_->node->interfaces[0], &vtable, impl_, nullptr,
                                                            &error);
    g_main_context_pop_thread_default(impl_->context);
    if (impl_->registration == 0) {
        error_ = error ? error->message : "could not register the object";
        if (error) g_error_free(error);
        return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (!reply) {
        error_ = error ? error->message : "RequestName failed";
        if (error) g_error_free(error);
        return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 /* PRIMARY_OWNER */) {
        error_ = "another program owns org.freedesktop.Notifications";
        return;
    }
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->thread = std::thread([impl = impl_] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        g_main_context_pop_thread_default(impl->context);
    });
    ready_ = true;
}

NotificationDouble::~NotificationDouble() {
    if (impl_->loop) {
        g_main_loop_quit(impl_->loop);
        g_main_context_wakeup(impl_->context);
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->bus) {
        if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
        // Closing the connection gives up the name at once.
        g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
        g_object_unref(impl_->bus);
    }
    if (impl_->node) g_dbus_node_info_unref(impl_->node);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    // Let pending sources of the context finish before it goes.
    while (g_main_context_iteration(impl_->context, FALSE)) {
    }
    g_main_context_unref(impl_->context);
    delete impl_;
}

std::vector<ReceivedNotice> NotificationDouble::received() {
    std::lock_guard guard(impl_->lock);
    return impl_->received;
}

bool NotificationDouble::wait_for(std::size_t count, int limit_ms) {
    std::unique_lock guard(impl_->lock);
    return impl_->changed.wait_for(guard, std::chrono::milliseconds(limit_ms),
                                   [&] { return impl_->received.size() >= count; });
}

}  // namespace loquanta::test
