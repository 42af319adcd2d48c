#include "shell/desktopbus_linux.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "platform/log.h"
#include "platform/sys.h"

namespace orvex {

namespace {

constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherEntryPath = "/gg/orvex/Launcher/LauncherEntry";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

void onNotified(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // No notification server on this desktop is no fault of the player's; the log says so once
    // per notification.
    if (!reply) logf("desktop notification: {}", error->message);
}

}  // namespace

DesktopBus::DesktopBus(std::string desktopEntry)
    : entry_(std::move(desktopEntry)), appUri_("application://" + entry_ + ".desktop") {}

DesktopBus::~DesktopBus() {
    if (cancel_) {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
    }
    if (bus_) {
        // The dock keeps a bar it was told about until told otherwise.
        if (sentAny_ && sent_) {
            wanted_.reset();
            sendProgress();
        }
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
}

std::optional<std::string> DesktopBus::sessionBusAddress() {
    if (auto address = sys::getEnv("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
    if (auto runtime = sys::getEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const std::filesystem::path socket = std::filesystem::path(*runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec)) {
            g_autofree char* escaped = g_dbus_address_escape_value(socket.c_str());
            return std::string("unix:path=") + escaped;
        }
    }
    return std::nullopt;
}

void DesktopBus::open() {
    if (bus_ || cancel_ || failed_) return;
    const auto address = sessionBusAddress();
    if (!address) {
        failed_ = true;
        logf("desktop bus: no session bus; the dock's progress and notifications are off");
        return;
    }
    cancel_ = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, onConnected, this);
}

void DesktopBus::onConnected(GObject*, GAsyncResult* result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    // Cancelled: the object is gone already.
    if (!bus && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<DesktopBus*>(data);
    g_clear_object(&self->cancel_);
    if (!bus) {
        self->failed_ = true;
        self->pendingNotes_.clear();
        logf("desktop bus: {}; the dock's progress and notifications are off", error->message);
        return;
    }
    self->bus_ = bus;
    logf("desktop bus: connected to the session bus");
    // The launcher's own process ends with its window; the bus going away must not end it.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    self->sendProgress();
    for (const auto& [summary, body] : std::exchange(self->pendingNotes_, {})) self->sendNotification(summary, body);
}

void DesktopBus::setProgress(std::optional<double> fraction) {
    if (fraction) *fraction = std::clamp(*fraction, 0.0, 1.0);
    wanted_ = fraction;
    if (bus_) sendProgress();
}

void DesktopBus::sendProgress() {
    const bool changed = !sentAny_ || sent_.has_value() != wanted_.has_value() ||
                         (wanted_ && std::abs(*wanted_ - *sent_) >= 0.01) || (wanted_ && *wanted_ == 1.0 && *sent_ != 1.0);
    if (!changed) return;
    // Nothing shown yet and nothing to show: the dock need not hear of it.
    if (!sentAny_ && !wanted_) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(wanted_.value_or(0.0)));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(wanted_.has_value()));
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kLauncherEntryPath, kLauncherEntryInterface, "Update",
                                       g_variant_new("(sa{sv})", appUri_.c_str(), &properties), &error)) {
        logf("desktop bus: launcher entry: {}", error->message);
        return;
    }
    sent_ = wanted_;
    sentAny_ = true;
}

void DesktopBus::notify(const std::string& summary, const std::string& body) {
    if (failed_) return;
    if (!bus_) {
        pendingNotes_.emplace_back(summary, body);
        return;
    }
    sendNotification(summary, body);
}

void DesktopBus::sendNotification(const std::string& summary, const std::string& body) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(entry_.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));  // normal
    // Texts are UTF-8 on the bus; the launcher's are (a stray byte becomes U+FFFD first).
    g_autofree char* cleanSummary = g_utf8_make_valid(summary.c_str(), static_cast<gssize>(summary.size()));
    g_autofree char* cleanBody = g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size()));
    const char* const noActions[] = {nullptr};
    g_dbus_connection_call(bus_, kNotifications, kNotificationsPath, kNotifications, "Notify",
                           g_variant_new("(susss^asa{sv}i)", "Orvex", 0u, entry_.c_str(), cleanSummary, cleanBody,
                                         noActions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, onNotified, nullptr);
}

}  // namespace orvex
