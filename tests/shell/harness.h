// What the window tests stand on besides what they share with the page tests (programs in the
// background, Xvfb: support/background_linux.h): an X server of the test's own with openbox
// where a window manager is needed, a look at the X windows from outside the launcher, and real
// input through xdotool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_linux.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace orvex::testing {

// A D-Bus session bus of the test's own (dbus-daemon on a socket in `workDir`, in a process group
// of its own, ended with it).
// - Services::activated: the machine's session services, so a program can reach the
//   accessibility bus: asked for, the session bus starts AT-SPI's bus launcher, whose bus then
//   starts the registry. Those come up double-forked; they keep the bus's process group, and end
//   with it.
// - Services::none: no service files, so nothing on this machine is ever started by it (a
//   notification daemon, say); what a test listens for, it serves itself.
class SessionBus {
public:
    enum class Services { activated, none };
    // `env` for the bus and what it starts (the display, for the accessibility bus's launcher).
    SessionBus(const std::filesystem::path& workDir, const Environment& env,
               Services services = Services::activated);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }
    Environment environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

private:
    std::unique_ptr<Background> daemon_;
    std::string address_;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// An X server for one test: Xvfb on a free display, 1600×1000, optionally with openbox. Queries
// go through a connection of its own, from any thread.
class XServer {
public:
    static constexpr int kScreenWidth = 1600;
    static constexpr int kScreenHeight = 1000;

    explicit XServer(const std::filesystem::path& workDir);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }
    // Starts openbox and waits until it manages the screen.
    void startWindowManager();

    using Window = unsigned long;
    // The shown top-level windows of every client, as "name" by window.
    std::map<Window, std::string> shownWindows();
    // The one shown window with this name; nullopt after `limit`.
    std::optional<Window> waitForWindow(const std::string& name, std::chrono::milliseconds limit);
    Rect geometry(Window w);  // on the screen
    bool isShown(Window w);
    // WM_STATE as the window manager set it: 1 normal, 3 iconic, 0 none.
    int wmState(Window w);
    // _NET_ACTIVE_WINDOW as the window manager set it; 0 when none is active (or no manager runs).
    Window activeWindow();
    struct SizeHints {
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    };
    SizeHints sizeHints(Window w);
    // Whether _MOTIF_WM_HINTS asks for no decorations at all.
    bool undecorated(Window w);
    // The window's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
    std::vector<std::uint32_t> pixels(Window w, Rect& size);
    // WM_DELETE_WINDOW, as a window manager sends it when the user closes a window.
    void sendDelete(Window w);
    // _NET_WM_STATE add maximised, as a window manager's maximise button asks for it.
    void requestMaximise(Window w);
    void requestResize(Window w, int width, int height);

    // xdotool with these arguments; throws when it fails.
    void xdotool(const std::vector<std::string>& args);
    // The whole screen, or one window, as a PNG file (ImageMagick's import).
    void saveScreen(const std::filesystem::path& png);
    void saveWindow(Window w, const std::filesystem::path& png);

    Environment environment() const { return {{"DISPLAY", display_}, {"WAYLAND_DISPLAY", std::nullopt}}; }

private:
    void importPng(const std::string& window, const std::filesystem::path& png);

    std::filesystem::path workDir_;
    std::string display_;
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<Background> windowManager_;
    std::recursive_mutex m_;       // guards connection_
    void* connection_ = nullptr;  // Display*
};

}  // namespace orvex::testing
