// A recorder on a session bus of the test's own (SessionBus with Services::none) that stands
// where the desktop's dock and notification server stand: it hears every
// com.canonical.Unity.LauncherEntry "Update" signal and answers org.freedesktop.Notifications'
// Notify like a notification server, keeping what each carried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvex::testing {

struct LauncherEntryUpdate {
    std::string appUri;
    std::optional<double> progress;
    std::optional<bool> progressVisible;
    std::optional<std::int64_t> count;
    std::optional<bool> countVisible;
};

struct Notification {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string appIcon, summary, body;
    std::vector<std::string> actions;
    std::optional<std::string> desktopEntry;  // the hint of that name
    std::optional<int> urgency;
    int expireTimeout = 0;
};

class BusRecorder {
public:
    // Connects to the bus at `address`; with `serveNotifications` it owns the notification
    // server's name (which no other program on a private bus holds).
    explicit BusRecorder(const std::string& address, bool serveNotifications = true);
    ~BusRecorder();
    BusRecorder(const BusRecorder&) = delete;
    BusRecorder& operator=(const BusRecorder&) = delete;

    std::vector<LauncherEntryUpdate> updates();
    std::vector<Notification> notifications();
    // Waits until there are at least `n` of them; false after `limit`.
    bool waitForUpdates(std::size_t n, std::chrono::milliseconds limit);
    bool waitForNotifications(std::size_t n, std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread loop_;
};

}  // namespace orvex::testing
