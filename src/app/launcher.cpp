#include "app/launcher.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "base/flags.h"
#include "app/headless.h"
#include "platform/log.h"
#include "update/selfupdate.h"
#include "session/session.h"
#include "app/window.h"
#include "platform/sys.h"
#include "buildinfo.h"

namespace orvex {

void fatal(const std::string& message) {
    printErr(message + "\n");
    logf("FATAL: {}", message);
    std::_Exit(1);
}

int runGuarded(const std::function<int()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        logf("PANIC: {}\n{}", e.what(), sys::stackTrace());
        throw;
    } catch (...) {
        logf("PANIC: unknown fault\n{}", sys::stackTrace());
        throw;
    }
}

namespace {

// The channel in effect: an explicit switch replaces the settings' channel unchecked; an
// empty channel becomes "release".
std::string settleChannel(const std::string& fromSettings) {
    std::string channel = fromSettings;
    if (isFlagSet("channel")) channel = launcherFlags().text("channel");
    if (channel.empty()) channel = "release";
    return channel;
}

int afterSwitches(const std::string& logPath, const ShellRunner& runShell) {
    FlagSet& flags = launcherFlags();
    cleanupOldUpdate();

    logf("---- Orvex Launcher start at {} (pid={}) ----", sys::rfc3339Local(std::chrono::system_clock::now()),
         sys::processId());
    logf("flags: headless={} debug={} channel={}", flags.boolean("headless"), flags.boolean("debug"),
         flags.text("channel"));
    logf("logfile: {}", logPath);
    if (const std::string& from = flags.text("post-update"); !from.empty())
        logf("self-update: post-update boot; upgraded from v{} → v{}", from, launcherVersion);
    printOut(fmt::format("Orvex Launcher v{}\n", launcherVersion));

    auto loaded = loadConfig(sys::u8path(flags.text("config")));
    if (!loaded) {
        logf("config error: {}", loaded.error().message());
        fatalf("Config error: {}", loaded.error().message());
    }
    Config config = std::move(*loaded);
    config.Channel = settleChannel(config.Channel);
    logf("config loaded: channel={} install_path_set={}", config.Channel, !config.InstallPath.empty());

    if (flags.boolean("headless")) {
        HeadlessOptions headless;
        headless.dryRun = flags.boolean("dry-run");
        headless.verify = flags.boolean("verify");
        headless.syncOnly = flags.boolean("sync-only");
        return runHeadless(config, headless);
    }

    if (auto removed = CleanupOrphans(); !removed)
        logf("orphan cleanup: {}", removed.error().message());
    else if (*removed)
        logf("orphan cleanup: removed staged files from previous session");

    // Never destroyed: background tasks (a server fetch, the update check) may still be using it
    // when the window has closed, and they end with the process. A play session does not: the
    // process waits for it once the window has gone.
    AppOptions appOptions;
    appOptions.configPath = sys::u8path(flags.text("config"));
    App* app = new App(std::move(config), std::move(appOptions));

    const bool devTools = flags.boolean("debug");
    logf("window shell: starting (devtools={})", devTools);
    WindowOptions options;
    options.openDevTools = devTools;
    options.bound = app;
    options.onStartup = [app](WindowContext& context) { app->OnStartup(context); };
    options.onShutdown = [app](WindowContext& context) { app->OnShutdown(context); };
    const auto ran = runShell(options);
    if (!ran) logf("window shell: run failed: {}", ran.error().message());
    // Also when the window failed: a session it started is seen through without it.
    app->finishSessions();
    if (!ran) fatalf("Window shell error: {}", ran.error().message());
    logf("window shell: run returned cleanly");
    return 0;
}

}  // namespace

int launcherMain(int argc, char** argv, const ShellRunner& runShell) {
    const std::string logPath = setupFileLogging();
    return runGuarded([&] {
        const std::vector<std::string> args = sys::commandLineArgs(argc, argv);
        FlagSet& flags = launcherFlags();
        const auto parsed = flags.parse(args);
        switch (parsed.outcome) {
            case FlagSet::Outcome::Help:
                printOut(flags.usage());
                return 0;
            case FlagSet::Outcome::Error:
                printErr(parsed.error + "\n" + flags.usage());
                return 2;
            case FlagSet::Outcome::Ok:
                break;
        }
        return afterSwitches(logPath, runShell);
    });
}

}  // namespace orvex
