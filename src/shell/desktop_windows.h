// The window's word to the desktop on Windows: the progress on its task bar button
// (ITaskbarList3) and a tray balloon for a player who is looking elsewhere (Shell_NotifyIcon,
// which Windows 10 and 11 show as a toast). Used on the window's thread only, with COM ready.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

struct ITaskbarList3;

namespace orvex {

class DesktopWindows {
public:
    DesktopWindows();
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    // The message Explorer sends once the window's task bar button exists (and again after
    // Explorer restarted); only then does the button take a progress.
    UINT buttonCreatedMessage() const { return buttonCreated_; }
    void onButtonCreated(HWND window);

    // A fraction from 0 to 1 (paused, yellow, while `stalled`), or no bar.
    void setProgress(HWND window, std::optional<double> fraction, bool stalled);

    // A balloon from the launcher's tray icon, which is added for it and stays while the
    // window lives.
    void notify(HWND window, const std::string& summary, const std::string& body);

    // The tray icon goes with the window.
    void windowGone(HWND window);

private:
    void applyProgress(HWND window);

    UINT buttonCreated_ = 0;
    ITaskbarList3* taskbar_ = nullptr;
    bool trayIcon_ = false;
    std::optional<double> fraction_;
    bool stalled_ = false;
};

// The player looks at the window: it is the foreground window and not minimised.
bool windowInFront(HWND window);

}  // namespace orvex
