// The window shell: a frameless 1100x720 window whose face is the embedded page.
#pragma once

#include <functional>

#include "error.h"

namespace orvex {

class App;
class WindowContext;

struct WindowOptions {
    bool openDevTools = false;
    // The one object bound to the page: its operations are reached by name through App::call.
    App* bound = nullptr;
    // Called once on a background task when the window and its web view are up, and once on
    // the shell's thread after the window has closed.
    std::function<void(WindowContext&)> onStartup;
    std::function<void(WindowContext&)> onShutdown;
};

// Runs the window until it closes.
Result<void> runWindowShell(const WindowOptions& options);

}  // namespace orvex
