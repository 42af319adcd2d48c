#include "sessionbus.h"

#include <gio/gio.h>

#include <future>
#include <stdexcept>

namespace orvex::testing {

using namespace std::chrono_literals;

namespace {

constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

}  // namespace

struct BusRecorder::State {
    std::mutex m;
    std::condition_variable changed;
    std::vector<LauncherEntryUpdate> updates;
    std::vector<Notification> notifications;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
};

namespace {

template <class T>
std::optional<T> lookup(GVariant* dict, const char* key, const GVariantType* type);

template <>
std::optional<double> lookup(GVariant* dict, const char* key, const GVariantType* type) {
    g_autoptr(GVariant) v = g_variant_lookup_value(dict, key, type);
    if (!v) return std::nullopt;
    return g_variant_get_double(v);
}
template <>
std::optional<bool> lookup(GVariant* dict, const char* key, const GVariantType* type) {
    g_autoptr(GVariant) v = g_variant_lookup_value(dict, key, type);
    if (!v) return std::nullopt;
    return g_variant_get_boolean(v) != FALSE;
}
template <>
std::optional<std::int64_t> lookup(GVariant* dict, const char* key, const GVariantType* type) {
    g_autoptr(GVariant) v = g_variant_lookup_value(dict, key, type);
    if (!v) return std::nullopt;
    return g_variant_get_int64(v);
}

void onUpdate(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
              gpointer data) {
    auto* state = static_cast<BusRecorder::State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
    const char* uri = nullptr;
    g_autoptr(GVariant) properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    LauncherEntryUpdate u;
    u.appUri = uri;
    u.progress = lookup<double>(properties, "progress", G_VARIANT_TYPE_DOUBLE);
    u.progressVisible = lookup<bool>(properties, "progress-visible", G_VARIANT_TYPE_BOOLEAN);
    u.count = lookup<std::int64_t>(properties, "count", G_VARIANT_TYPE_INT64);
    u.countVisible = lookup<bool>(properties, "count-visible", G_VARIANT_TYPE_BOOLEAN);
    std::lock_guard lock(state->m);
    state->updates.push_back(std::move(u));
    state->changed.notify_all();
}

void onMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<BusRecorder::State*>(data);
    if (std::string_view(method) == "GetCapabilities") {
        const char* const caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    Notification n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    g_autofree const char** actions = nullptr;
    g_autoptr(GVariant) hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, &n.replacesId, &icon, &summary, &body, &actions, &hints,
                  &n.expireTimeout);
    n.appName = app;
    n.appIcon = icon;
    n.summary = summary;
    n.body = body;
    for (const char** a = actions; a && *a; ++a) n.actions.emplace_back(*a);
    if (g_autoptr(GVariant) v = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING))
        n.desktopEntry = g_variant_get_string(v, nullptr);
    if (g_autoptr(GVariant) v = g_variant_lookup_value(hints, "urgency", G_VARIANT_TYPE_BYTE))
        n.urgency = g_variant_get_byte(v);
    std::uint32_t id = 0;
    {
        std::lock_guard lock(state->m);
        state->notifications.push_back(std::move(n));
        id = static_cast<std::uint32_t>(state->notifications.size());
        state->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

}  // namespace

BusRecorder::BusRecorder(const std::string& address, bool serveNotifications) : state_(std::make_shared<State>()) {
    std::promise<std::string> ready;  // empty text: up; otherwise what failed
    auto up = ready.get_future();
    loop_ = std::thread([this, address, serveNotifications, &ready] {
        State& s = *state_;
        s.context = g_main_context_new();
        g_main_context_push_thread_default(s.context);
        s.loop = g_main_loop_new(s.context, FALSE);
        g_autoptr(GError) error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            ready.set_value(std::string("connect: ") + error->message);
            return;
        }
        g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onUpdate, &s, nullptr);
        GDBusNodeInfo* node = nullptr;
        if (serveNotifications) {
            node = g_dbus_node_info_new_for_xml(kNotificationsXml, &error);
            static const GDBusInterfaceVTable vtable{onMethodCall, nullptr, nullptr, {}};
            if (!g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                   &s, nullptr, &error)) {
                ready.set_value(std::string("register: ") + error->message);
                return;
            }
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            if (!reply) {
                ready.set_value(std::string("own name: ") + error->message);
                return;
            }
        }
        // Subscriptions and the name are in place once the bus has answered a round trip.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        ready.set_value("");
        g_main_loop_run(s.loop);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(s.context);
    });
    const std::string problem = up.get();
    if (!problem.empty()) {
        loop_.join();
        throw std::runtime_error("bus recorder: " + problem);
    }
}

BusRecorder::~BusRecorder() {
    g_main_context_invoke(
        state_->context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    loop_.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

std::vector<LauncherEntryUpdate> BusRecorder::updates() {
    std::lock_guard lock(state_->m);
    return state_->updates;
}

std::vector<Notification> BusRecorder::notifications() {
    std::lock_guard lock(state_->m);
    return state_->notifications;
}

bool BusRecorder::waitForUpdates(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(lock, limit, [&] { return state_->updates.size() >= n; });
}

bool BusRecorder::waitForNotifications(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->m);
    return state_->changed.wait_for(lock, limit, [&] { return state_->notifications.size() >= n; });
}

}  // namespace orvex::testing
