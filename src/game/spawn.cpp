#include "game/spawn.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "game/gamefacts.h"
#include "platform/log.h"

namespace orvex {

namespace {

// Writes the fraction of v / 10^prec with its trailing zeros dropped (no point when it is
// zero) and returns the whole part.
std::uint64_t appendFraction(std::string& out, std::uint64_t v, int prec) {
    std::string digits;
    bool significant = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = static_cast<char>('0' + v % 10);
        significant = significant || digit != '0';
        if (significant) digits.insert(digits.begin(), digit);
        v /= 10;
    }
    if (!digits.empty()) out += "." + digits;
    return v;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    const bool negative = d.count() < 0;
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
    // Built back to front, the way the units nest: "1h2m3.5s".
    std::string text;
    if (u < 1'000'000'000) {
        if (u == 0) return "0s";
        int prec = 0;
        std::string unit = "ns";
        if (u >= 1'000'000) prec = 6, unit = "ms";
        else if (u >= 1'000) prec = 3, unit = "\u00b5s";
        std::string frac;
        u = appendFraction(frac, u, prec);
        text = std::to_string(u) + frac + unit;
    } else {
        std::string frac;
        u = appendFraction(frac, u, 9);
        text = std::to_string(u % 60) + frac + "s";
        u /= 60;
        if (u > 0) {
            text = std::to_string(u % 60) + "m" + text;
            u /= 60;
            if (u > 0) text = std::to_string(u) + "h" + text;
        }
    }
    return negative ? "-" + text : text;
}

bool isGameImageName(std::string_view name) { return equalsIgnoringAsciiCase(name, game::processImageName); }

std::string_view imageNameOfArgv0(std::string_view argv0) {
    const size_t slash = argv0.find_last_of("/\\");
    return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

bool isSteamLaunchOfGame(const std::vector<std::string>& argv) {
    if (argv.empty() || imageNameOfArgv0(argv[0]) != "reaper") return false;
    const std::string appId = "AppId=" + std::string(game::steamAppId);
    for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i)
        if (argv[i] == appId) return true;
    return false;
}

namespace spawn_detail {

WaitClock WaitClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

StartWait waitForGameStartWith(std::chrono::milliseconds limit, const Probe& probe, const WaitClock& clock,
                               const PreparingProbe& preparing) {
    const auto start = clock.now();
    const auto deadline = start + limit;
    // Past the caller's limit the wait goes on only while Steam is still preparing the game,
    // and never for ever: a launch that hangs must not keep the client files staged.
    const auto preparingDeadline = start + std::max<std::chrono::milliseconds>(limit, preparingLimit);
    bool extended = false;
    for (;;) {
        const auto now = clock.now();
        if (now >= deadline) {
            if (now >= preparingDeadline) return {extended ? StartWait::End::PreparingLimit : StartWait::End::Limit, 0};
            if (!preparing || !preparing()) return {extended ? StartWait::End::LaunchEnded : StartWait::End::Limit, 0};
            if (!extended)
                logf("wait-for-exit: Steam is still preparing the game after {}; waiting for it up to {}",
                     formatDuration(limit), formatDuration(preparingLimit));
            extended = true;
        }
        if (const std::uint32_t pid = probe()) return {StartWait::End::Found, pid};
        clock.sleep(pollInterval);
    }
}

void waitForGameExitWith(std::chrono::milliseconds limit, const Probe& probe, const AwaitExit& awaitExit,
                         const WaitClock& clock, const PreparingProbe& preparing) {
    const StartWait started = waitForGameStartWith(limit, probe, clock, preparing);
    switch (started.end) {
        case StartWait::End::Found:
            break;
        case StartWait::End::Limit:
            logf("wait-for-exit: game never appeared within {}", formatDuration(limit));
            return;
        case StartWait::End::LaunchEnded:
            logf("wait-for-exit: game never appeared; Steam's launch of it has ended");
            return;
        case StartWait::End::PreparingLimit:
            logf("wait-for-exit: game never appeared within {} while Steam prepared it",
                 formatDuration(std::max<std::chrono::milliseconds>(limit, preparingLimit)));
            return;
    }
    if (auto r = awaitExit(started.pid); !r) logf("wait-for-exit: OpenProcess({}): {}", started.pid, r.error());
}

}  // namespace spawn_detail

namespace {
bool steamPreparingGame() { return !steamLaunchPIDs().empty(); }
}  // namespace

std::uint32_t waitForGameStart(std::chrono::milliseconds limit) {
    return spawn_detail::waitForGameStartWith(limit, findGamePID, spawn_detail::WaitClock::real(), steamPreparingGame).pid;
}

void WaitForGameExit(std::chrono::milliseconds limit) {
    spawn_detail::waitForGameExitWith(limit, findGamePID, spawn_detail::awaitProcessExit,
                                      spawn_detail::WaitClock::real(), steamPreparingGame);
}

}  // namespace orvex
