#include "game/spawn.h"

#include <thread>

#include "game/gamefacts.h"
#include "platform/log.h"

namespace orvex {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

bool isGameImageName(std::string_view name) {
    const std::string_view want = game::processImageName;
    if (name.size() != want.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (asciiLower(name[i]) != asciiLower(want[i])) return false;
    return true;
}

std::string_view imageNameOfArgv0(std::string_view argv0) {
    const size_t slash = argv0.find_last_of("/\\");
    return slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
}

namespace spawn_detail {

WaitClock WaitClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::uint32_t waitForGameStartWith(std::chrono::milliseconds limit, const Probe& probe, const WaitClock& clock) {
    const auto deadline = clock.now() + limit;
    while (clock.now() < deadline) {
        if (const std::uint32_t pid = probe()) return pid;
        clock.sleep(pollInterval);
    }
    return 0;
}

void waitForGameExitWith(std::chrono::milliseconds limit, const Probe& probe, const AwaitExit& awaitExit,
                         const WaitClock& clock) {
    const std::uint32_t pid = waitForGameStartWith(limit, probe, clock);
    if (pid == 0) {
        logf("wait-for-exit: game never appeared within {}", formatDuration(limit));
        return;
    }
    if (auto r = awaitExit(pid); !r) logf("wait-for-exit: OpenProcess({}): {}", pid, r.error());
}

}  // namespace spawn_detail

std::uint32_t waitForGameStart(std::chrono::milliseconds limit) {
    return spawn_detail::waitForGameStartWith(limit, findGamePID);
}

void WaitForGameExit(std::chrono::milliseconds limit) {
    spawn_detail::waitForGameExitWith(limit, findGamePID, spawn_detail::awaitProcessExit);
}

}  // namespace orvex
