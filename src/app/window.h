// The window as the launcher service sees it: a way to push named events to the page and to
// hand an address to the system browser, and the options with which the entry starts the
// window shell. The shell implements WindowContext; tests record it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsondoc.h"

namespace orvex {

class WindowContext {
public:
    virtual ~WindowContext() = default;

    // Sends the event `name` with its one payload to the page's subscribers. Must not wait for
    // the page, and may be called from any thread; events reach the page in the order emitted.
    virtual void emit(std::string_view name, const json::Value& payload) = 0;

    // Opens the address in the user's default browser. The shell logs its own failures.
    virtual void openURL(const std::string& url) = 0;

    // Where the work the page shows stands, for the task bar or the dock: a fraction from 0 to 1,
    // `stalled` while the downloads wait to be tried again; nullopt once no work is under way.
    // May be called from any thread and often; the shell passes on what changed.
    virtual void showProgress(std::optional<double> /*fraction*/, bool /*stalled*/) {}

    // The outcome of a play session, for a player who may be looking elsewhere: the shell shows
    // it as a desktop notification when its window is not in front. May be called from any thread.
    virtual void notify(const std::string& /*summary*/, const std::string& /*body*/) {}
};

class App;

struct WindowOptions {
    bool openDevTools = false;
    // The one object bound to the page: its operations are reached by name through App::call.
    App* bound = nullptr;
    // Called once on a background task when the window and its web view are up, and once on
    // the shell's thread after the window has closed.
    std::function<void(WindowContext&)> onStartup;
    std::function<void(WindowContext&)> onShutdown;
};

// Runs the window until it closes; an error when it cannot start.
using ShellRunner = std::function<Result<void>(const WindowOptions&)>;

}  // namespace orvex
