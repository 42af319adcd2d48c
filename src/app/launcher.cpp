#include "app/launcher.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <typeinfo>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "base/flags.h"
#include "content/signed.h"
#include "app/headless.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/paths.h"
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

// The window road ends the process here, without the exit-time destructors: the service's
// background tasks (a server fetch, the update check) and the window's libraries (WebKit's and
// Mesa's worker threads) may still be running, and a library or a static torn down under one of
// them crashes or corrupts memory on the way out. Nothing is lost: every line this process writes
// is flushed as it is written, the settings were saved when the window closed, and the play
// session has been seen through.
[[noreturn]] void endWindowProcess() {
    std::fflush(nullptr);
    std::_Exit(0);
}

// How long the build a self-update restarted waits for the launcher it replaced to let go.
constexpr std::chrono::seconds kPostUpdateWait{60};

// One launcher per data folder: a second start stops here, before anything it does could touch
// the cache, the staging journal or the staged-files record under the first one. Returns the
// exit status of a start that stops; nullopt when this process now holds the folder (for the
// rest of its life) and goes on.
std::optional<int> claimDataFolder(const FlagSet& flags) {
    const auto folder = dataDir();
    if (!folder) return std::nullopt;  // no data folder: nothing shared to guard, and the error comes later
    const bool postUpdate = !flags.text("post-update").empty();
    auto attempt = instance::lockDataFolder(*folder);
    if (attempt && !attempt->lock && postUpdate) {
        // The swap script starts the new build as soon as the old process is gone; a launcher
        // started again by hand meanwhile may hold the folder, so the new build waits for it.
        logf("self-update: waiting up to {}s for the running launcher (pid {}) to close", kPostUpdateWait.count(),
             attempt->owner);
        attempt = instance::lockDataFolder(*folder, kPostUpdateWait);
    }
    if (!attempt) {
        // A data folder that cannot hold the lock (a file system without locks, say) must not keep
        // the launcher from starting: it runs unguarded, as it always did.
        logf("instance lock: {}", attempt.error().message());
        return std::nullopt;
    }
    if (attempt->lock) {
        static instance::Lock held;
        held = std::move(*attempt->lock);
        return std::nullopt;
    }
    const std::string owner = attempt->owner ? fmt::format("pid {}", attempt->owner) : "pid unknown";
    if (postUpdate)
        fatalf("Orvex is still running ({}) after {}s — close it and start Orvex again", owner, kPostUpdateWait.count());
    if (flags.boolean("headless")) {
        printErr(fmt::format("Orvex is already running ({}) — close it first\n", owner));
        return 1;
    }
    auto asked = instance::requestFront(*folder, attempt->owner);
    if (!asked)
        logf("instance lock: another launcher is running ({}); could not ask it to the front: {}", owner,
             asked.error().message());
    else if (*asked)
        logf("instance lock: another launcher is running ({}); asked it to bring its window to the front", owner);
    else
        logf("instance lock: another launcher is running ({}) without a window", owner);
    return 0;
}

int afterSwitches(const std::string& logPath, const ShellRunner& runShell) {
    FlagSet& flags = launcherFlags();
    if (const auto stop = claimDataFolder(flags)) return *stop;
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
    logSignatureCheckMode();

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
    endWindowProcess();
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
