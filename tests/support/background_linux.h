// Programs a test runs in the background (a WebDriver server, an X server, a window manager):
// ended by pid with everything they started, their output appended to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace orvex::testing {

// Every process below `pid` (children, their children, …), read from /proc.
std::vector<pid_t> descendantsOf(pid_t pid);

// A program running in the background, its output appended to a file. Whatever it started is
// ended with it: stop() kills each of those processes by pid, then the program itself.
class Background {
public:
    struct Options {
        std::vector<std::string> args;
        Environment env;                  // changes to this process's environment
        std::filesystem::path workingDir;  // empty: this process's
        std::filesystem::path output;      // standard output and error
        int passFd = -1;                   // handed to the program as its file descriptor 3
        // Leads a process group of its own, which stop() ends whole: for a program whose helpers
        // leave it (double-forked, so no longer its descendants) but keep its group.
        bool ownGroup = false;
    };
    Background(const std::filesystem::path& program, const Options& options);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the program has ended within `limit` (-1 for a signal).
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool ownGroup_ = false;
};

// What a program needs to show its windows on the X server `display` and nowhere else. A WebKit
// browser there paints its layers on the CPU: under Xvfb its only GL is Mesa's software
// rasteriser, which now and then segfaults in WebKit's GPU painting threads on a loaded machine
// ("WebProcess CRASHED"). Compositing stays on: without it WebKitWebDriver's screenshots hang.
Environment xDisplayEnvironment(const std::string& display);

// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd), so two
// tests never race for one.
class Xvfb {
public:
    // `screen` as Xvfb takes it ("1600x1000x24"); its output goes to `log`.
    Xvfb(const std::filesystem::path& program, const std::string& screen, const std::filesystem::path& log);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    Environment environment() const { return xDisplayEnvironment(display_); }

private:
    std::unique_ptr<Background> server_;
    std::string display_;
};

}  // namespace orvex::testing
