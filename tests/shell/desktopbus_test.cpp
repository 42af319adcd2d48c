// The window's messages to the desktop (the dock's progress, notifications) as a dock and a
// notification server hear them, on a session bus of the test's own.
#include "shell/desktopbus_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sessionbus.h"
#include "support/envguard.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BusRecorder;
using testing::LauncherEntryUpdate;
using testing::SessionBus;

constexpr auto kLimit = 30s;

// Sets (or with nullopt removes) one environment variable for the guard's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : saved_({name}) {
        if (value) sys::setEnv(name, *value);
        else sys::unsetEnv(name);
    }

private:
    testing::EnvGuard saved_;
};

// The window's thread: its main context, iterated while the test waits.
class DesktopBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
    }
    void TearDown() override {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Runs the window's context until `condition` holds.
    bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            while (g_main_context_iteration(context, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    testing::TempDir tmp;
    SessionBus bus{tmp / "bus", {}, SessionBus::Services::none};
    ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    GMainContext* context = nullptr;
};

std::vector<std::pair<std::optional<double>, std::optional<bool>>> progressOf(
    const std::vector<LauncherEntryUpdate>& updates) {
    std::vector<std::pair<std::optional<double>, std::optional<bool>>> out;
    for (const auto& u : updates) {
        EXPECT_EQ(u.appUri, "application://gg.orvex.Launcher.desktop");
        EXPECT_FALSE(u.count || u.countVisible) << "no count is shown";
        out.emplace_back(u.progress, u.progressVisible);
    }
    return out;
}

TEST_F(DesktopBusTest, TheDockHearsEachChangeOfProgressAndItsEnd) {
    BusRecorder dock(bus.address());
    {
        DesktopBus desktop("gg.orvex.Launcher");
        // Asked for before the connection is up: only the latest goes out once it is.
        desktop.setProgress(0.02);
        desktop.open();
        desktop.setProgress(0.05);
        ASSERT_TRUE(pumpUntil([&] { return dock.updates().size() >= 1; })) << "no signal";
        // Less than a hundredth moves nothing on a dock; out of range is held to the ends.
        for (double f : {0.052, 0.055, 0.5, 0.504, 1.7}) desktop.setProgress(f);
        desktop.setProgress(std::nullopt);
        desktop.setProgress(std::nullopt);
        desktop.setProgress(0.3);
        ASSERT_TRUE(pumpUntil([&] { return dock.updates().size() >= 5; }));
        // Gone with the window: the dock is told to drop the bar it shows.
    }
    ASSERT_TRUE(dock.waitForUpdates(6, kLimit));
    using P = std::pair<std::optional<double>, std::optional<bool>>;
    EXPECT_EQ(progressOf(dock.updates()),
              (std::vector<P>{{0.05, true}, {0.5, true}, {1.0, true}, {0.0, false}, {0.3, true}, {0.0, false}}));
}

TEST_F(DesktopBusTest, ANotificationCarriesTheLaunchersNameIconAndTexts) {
    BusRecorder server(bus.address());
    DesktopBus desktop("gg.orvex.Launcher");
    desktop.notify("Hogwarts Legacy is starting", "before the connection");
    desktop.open();
    // A stray byte of a server address typed in another encoding reaches the bus as U+FFFD.
    desktop.notify("Orvex could not start the game", "could not reach Orvex CDN: caf\xe9 — HTTP 503");
    ASSERT_TRUE(pumpUntil([&] { return server.notifications().size() >= 2; }));
    const auto notes = server.notifications();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].summary, "Hogwarts Legacy is starting");
    EXPECT_EQ(notes[0].body, "before the connection");
    EXPECT_EQ(notes[1].summary, "Orvex could not start the game");
    EXPECT_EQ(notes[1].body, "could not reach Orvex CDN: caf\xef\xbf\xbd — HTTP 503");
    for (const auto& n : notes) {
        EXPECT_EQ(n.appName, "Orvex");
        EXPECT_EQ(n.appIcon, "gg.orvex.Launcher");
        EXPECT_EQ(n.desktopEntry, "gg.orvex.Launcher");
        EXPECT_EQ(n.urgency, 1);
        EXPECT_EQ(n.replacesId, 0u);
        EXPECT_TRUE(n.actions.empty());
        EXPECT_EQ(n.expireTimeout, -1);
    }
}

TEST_F(DesktopBusTest, WithoutANotificationServerTheProgressGoesOn) {
    BusRecorder dock(bus.address(), /*serveNotifications=*/false);
    DesktopBus desktop("gg.orvex.Launcher");
    desktop.open();
    desktop.notify("Hogwarts Legacy is starting", "nobody listens");
    desktop.setProgress(0.4);
    ASSERT_TRUE(pumpUntil([&] { return dock.updates().size() >= 1; }));
    EXPECT_EQ(dock.updates()[0].progress, 0.4);
    EXPECT_TRUE(dock.notifications().empty());
}

// Where the session bus is found: never by starting one (GLib's autolaunch would leave a bus
// daemon behind the launcher).
TEST(DesktopBusAddress, ComesFromTheEnvironmentOrTheRuntimeFolderOnly) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "with");
    fs::create_directories(tmp / "without");
    tmp.write("without/bus", "a file, not a socket");
    const std::string socketPath = (tmp / "with/bus").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(where.sun_path));
    socketPath.copy(where.sun_path, socketPath.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);

    struct Case {
        std::optional<std::string> address, runtime;
        std::optional<std::string> want;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", (tmp / "with").string(), "unix:path=/run/user/1000/bus"},
        {std::nullopt, (tmp / "with").string(), "unix:path=" + socketPath},
        {"", (tmp / "with").string(), "unix:path=" + socketPath},
        {std::nullopt, (tmp / "without").string(), std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv r("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(DesktopBus::sessionBusAddress(), c.want) << c.address.value_or("(unset)") << " "
                                                          << c.runtime.value_or("(unset)");
    }
    ::close(fd);

    // No bus: nothing is sent, nothing fails.
    ScopedEnv a("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv r("XDG_RUNTIME_DIR", (tmp / "without").string());
    DesktopBus desktop("gg.orvex.Launcher");
    desktop.open();
    desktop.setProgress(0.5);
    desktop.notify("summary", "body");
}

}  // namespace
}  // namespace orvex
