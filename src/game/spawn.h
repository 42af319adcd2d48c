// Starting the game through Steam and watching its process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex {

// Hands "steam://rungameid/990080" to the desktop; does not wait for Steam or the game.
Result<void> LaunchGame();

// The id of the first running game process in the system's process list, or 0.
std::uint32_t findGamePID();

// Steam's launches of the game that are still under way, by process id, ascending. On Linux
// Steam runs the game under a reaper process, `reaper SteamLaunch AppId=990080 -- …`, from the
// moment it launches it until the game has exited; under Proton that process comes long before
// the game's own on a first start (the prefix's set-up, shader pre-caching). None on Windows,
// where Steam starts the game itself and nothing shows a launch under way.
std::vector<std::uint32_t> steamLaunchPIDs();

// How long the start wait goes on, counted from its start, while Steam is still preparing the
// game (steamLaunchPIDs) after the caller's limit has passed.
inline constexpr std::chrono::minutes preparingLimit{15};

// Polls every 500 ms until the game's process shows up; 0 when `limit` passed first (or, while
// Steam was still preparing the game then, once it stopped or preparingLimit passed).
std::uint32_t waitForGameStart(std::chrono::milliseconds limit);

// Waits for the game to start (as waitForGameStart) and then to exit; logs when it never appeared
// or cannot be watched.
void WaitForGameExit(std::chrono::milliseconds limit);

// A duration as log lines write it: "1m30s", "2s", "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// True when a process image name is the game's, in any letter case; a longer name that merely
// contains it does not count.
bool isGameImageName(std::string_view name);

// The image name carried by argv[0]: its last component, split on both '/' and '\' because
// under Proton argv[0] is the Windows path of the .exe.
std::string_view imageNameOfArgv0(std::string_view argv0);

// True when a command line is Steam's launch of the game: argv[0] names Steam's "reaper", and
// one of its own arguments (those before "--", after which the launched command follows) is
// "AppId=990080".
bool isSteamLaunchOfGame(const std::vector<std::string>& argv);

namespace spawn_detail {

using Probe = std::function<std::uint32_t()>;
// Whether Steam is still preparing the game (a launch of it under way).
using PreparingProbe = std::function<bool()>;
// Opens the process for waiting and blocks until it ends; an error means it could not be
// opened, so it cannot be watched.
using AwaitExit = std::function<Result<void>(std::uint32_t pid)>;

inline constexpr std::chrono::milliseconds pollInterval{500};

// The clock the start wait reads and sleeps on: the steady clock, or a test's own.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static WaitClock real();
};

// How a start wait ended.
struct StartWait {
    enum class End { Found, Limit, LaunchEnded, PreparingLimit };
    End end = End::Limit;
    std::uint32_t pid = 0;  // with Found
};

// The two waits over given probes, exit wait and clock, so their timing and log lines can be
// driven by tests; the public functions pass the real ones. Without a preparing probe the start
// wait ends at `limit`.
StartWait waitForGameStartWith(std::chrono::milliseconds limit, const Probe& probe, const WaitClock& clock,
                               const PreparingProbe& preparing);
inline std::uint32_t waitForGameStartWith(std::chrono::milliseconds limit, const Probe& probe,
                                          const WaitClock& clock = WaitClock::real()) {
    return waitForGameStartWith(limit, probe, clock, {}).pid;
}
void waitForGameExitWith(std::chrono::milliseconds limit, const Probe& probe, const AwaitExit& awaitExit,
                         const WaitClock& clock = WaitClock::real(), const PreparingProbe& preparing = {});

// Per OS: OpenProcess(SYNCHRONIZE) + WaitForSingleObject on Windows; pidfd_open + poll on
// Linux, which falls back to the 500 ms probe when the pidfd cannot be had or polled.
Result<void> awaitProcessExit(std::uint32_t pid);

}  // namespace spawn_detail

}  // namespace orvex
