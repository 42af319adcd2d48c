// The desktop's session bus, as the Linux window uses it: the progress that docks and task bars
// show on the launcher's icon (the com.canonical.Unity.LauncherEntry signal, read by Ubuntu's
// dock, KDE's task manager, Plank and others) and desktop notifications
// (org.freedesktop.Notifications). GIO only, no GTK; everything runs on the thread whose main
// context was the thread-default one when the bus was opened (the window's).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

class DesktopBus {
public:
    // `desktopEntry`: the id of the launcher's .desktop file, without ".desktop"; docks match the
    // progress to the icon by it.
    explicit DesktopBus(std::string desktopEntry);
    ~DesktopBus();
    DesktopBus(const DesktopBus&) = delete;
    DesktopBus& operator=(const DesktopBus&) = delete;

    // Connects to the session bus in the background: the one DBUS_SESSION_BUS_ADDRESS names, else
    // $XDG_RUNTIME_DIR/bus. Where there is neither, nothing is started to make one (GLib would
    // start a bus of its own that outlives the launcher) and the bus stays unused. What is asked
    // for before the connection is up is sent once it is.
    void open();

    // The dock's progress bar: a fraction from 0 to 1, or none. Sends only what changed (a
    // hundredth at least), so frequent reports cost the bus little.
    void setProgress(std::optional<double> fraction);

    // A notification with the launcher's name and icon.
    void notify(const std::string& summary, const std::string& body);

    // The address a connection is made to, from the environment; nullopt when there is no bus.
    static std::optional<std::string> sessionBusAddress();

private:
    static void onConnected(GObject* source, GAsyncResult* result, gpointer self);
    void sendProgress();
    void sendNotification(const std::string& summary, const std::string& body);

    std::string entry_;
    std::string appUri_;
    GCancellable* cancel_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool failed_ = false;  // no bus: asks are dropped
    // What the dock was last told, and what it should show now.
    std::optional<double> sent_;
    bool sentAny_ = false;
    std::optional<double> wanted_;
    std::vector<std::pair<std::string, std::string>> pendingNotes_;  // until connected
};

}  // namespace orvex
