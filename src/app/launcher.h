// The launcher's entry: log set-up, fault handler, switches, settings, and the road taken.
#pragma once

#include <functional>

#include <fmt/format.h>

#include "app/window.h"

namespace orvex {

// The window road runs `runShell`: the executable passes the platform's window shell, so that
// this library and every test that links it stay free of the windowing toolkit.
int launcherMain(int argc, char** argv, const ShellRunner& runShell);

// Fatal stop: the message on standard error, then "FATAL: <message>" in the log, then exit
// status 1 at once, without any clean-up.
[[noreturn]] void fatal(const std::string& message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
    fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Runs `work`; a fault (exception) escaping it is logged as "PANIC: <what>\n<stack>" and then
// raised again, so the process still ends as an unhandled fault does.
int runGuarded(const std::function<int()>& work);

}  // namespace orvex
