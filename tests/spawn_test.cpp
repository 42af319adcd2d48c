#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "support/fakegame.h"
#include "support/fakesteam.h"
#include "support/subprocess.h"
#include "game/gamefacts.h"
#include "platform/log.h"
#include "game/spawn.h"
#include "platform/sys.h"
#include "support/sandbox.h"
#ifndef _WIN32
#include "game/spawn_linux.h"
#endif
#include "support/tempdir.h"
#include "support/wait.h"

// GoogleTest defines this switch but does not declare it in its headers.
GTEST_DECLARE_bool_(death_test_use_fork);

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::FakeGame;
using orvex::testing::FakeSteam;
using orvex::testing::TempDir;
using orvex::testing::waitUntil;

TEST(FormatDuration, WritesDurationsTheWayLogLinesShowThem) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* want;
    } cases[] = {
        {90s, "1m30s"},       {2s, "2s"},         {1500ms, "1.5s"},  {0s, "0s"},
        {250ms, "250ms"},     {1h, "1h0m0s"},     {3661s, "1h1m1s"}, {1001ms, "1.001s"},
        {1500us, "1.5ms"},    {2us, "2\u00b5s"},  {7ns, "7ns"},      {-1500ms, "-1.5s"},
        {60s, "1m0s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count() << "ns";
}

TEST(GameImageName, MatchesOnlyTheWholeNameInAnyLetterCase) {
    struct Case {
        const char* argv0;
        bool want;
    } cases[] = {
        {"HogwartsLegacy-Win64-Shipping.exe", true},
        {"hogwartslegacy-win64-shipping.exe", true},
        {"HOGWARTSLEGACY-WIN64-SHIPPING.EXE", true},
        {"/opt/games/HogwartsLegacy-Win64-Shipping.exe", true},
        // Under Proton argv[0] is the Windows path of the .exe.
        {"Z:\\home\\deck\\.steam\\steam\\steamapps\\common\\Hogwarts Legacy\\Phoenix\\Binaries\\Win64\\"
         "HogwartsLegacy-Win64-Shipping.exe",
         true},
        {"C:\\games/mixed\\HogwartsLegacy-Win64-Shipping.exe", true},
        {"xHogwartsLegacy-Win64-Shipping.exe", false},
        {"HogwartsLegacy-Win64-Shipping.exe.bak", false},
        {"HogwartsLegacy-Win64-Shipping", false},
        {"/HogwartsLegacy-Win64-Shipping.exe/other", false},
        {"HogwartsLegacy.exe", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isGameImageName(imageNameOfArgv0(c.argv0)), c.want) << c.argv0;
}

// These start real processes under the game's image name; the probe sees every process on the
// machine, so the assertions are about the processes each test started.
class ProcessProbe : public ::testing::Test {
protected:
    static FakeGame startGame(std::chrono::milliseconds lifetime, std::string argv0 = {},
                              std::filesystem::path program = {}) {
        return FakeGame::start({.lifetime = lifetime, .argv0 = std::move(argv0), .program = std::move(program)});
    }
    TempDir tmp;
};

TEST_F(ProcessProbe, RunningGameIsFoundByTheFirstProbe) {
    FakeGame game = startGame(30s);
    // The real clock, with its sleeps noted: the first probe must come before any.
    std::vector<std::chrono::milliseconds> sleeps;
    spawn_detail::WaitClock clock = spawn_detail::WaitClock::real();
    clock.sleep = [&, real = clock.sleep](std::chrono::milliseconds d) {
        sleeps.push_back(d);
        real(d);
    };
    EXPECT_EQ(spawn_detail::waitForGameStartWith(90s, findGamePID, clock), game.pid());
    EXPECT_TRUE(sleeps.empty()) << "the first probe must not wait";
}

TEST_F(ProcessProbe, FirstOfTwoGameProcessesInListOrderCounts) {
    FakeGame a = startGame(30s);
    FakeGame b = startGame(30s);
    const std::uint32_t pid = findGamePID();
#ifdef _WIN32
    EXPECT_TRUE(pid == a.pid() || pid == b.pid()) << pid;
    // The same entry stays first while both run.
    EXPECT_EQ(findGamePID(), pid);
#else
    EXPECT_EQ(pid, std::min(a.pid(), b.pid()));
#endif
}

TEST_F(ProcessProbe, OtherLetterCaseMatchesButALongerNameDoesNot) {
#ifdef _WIN32
    FakeGame longer = startGame(30s, {}, orvex::testing::copyFakeGameAs(tmp / "longer", "xHogwartsLegacy-Win64-Shipping.exe"));
    FakeGame suffixed = startGame(30s, {}, orvex::testing::copyFakeGameAs(tmp / "suffixed", "HogwartsLegacy-Win64-Shipping.exe.exe"));
#else
    FakeGame longer = startGame(30s, "/games/xHogwartsLegacy-Win64-Shipping.exe");
    FakeGame suffixed = startGame(30s, "HogwartsLegacy-Win64-Shipping.exe.bak");
#endif
    const std::uint32_t none = findGamePID();
    EXPECT_NE(none, longer.pid());
    EXPECT_NE(none, suffixed.pid());

#ifdef _WIN32
    FakeGame lower = startGame(30s, {}, orvex::testing::copyFakeGameAs(tmp / "lower", "hogwartslegacy-win64-shipping.exe"));
#else
    FakeGame lower = startGame(30s, "Z:\\Games\\Phoenix\\Binaries\\Win64\\hogwartslegacy-win64-shipping.exe");
#endif
    EXPECT_EQ(findGamePID(), lower.pid());
}


// A clock that only moves when the wait sleeps, so a 90-second limit runs in no time.
struct SteppingClock {
    std::chrono::steady_clock::time_point t{};
    std::vector<std::chrono::milliseconds> sleeps;
    spawn_detail::WaitClock clock() {
        return {[this] { return t; }, [this](std::chrono::milliseconds d) { sleeps.push_back(d), t += d; }};
    }
};

TEST(StartWait, ProbesEveryHalfSecondUntilTheLimit) {
    SteppingClock c;
    int probes = 0;
    std::string err;
    ::testing::internal::CaptureStderr();
    spawn_detail::waitForGameExitWith(
        90s, [&] { return ++probes, 0u; }, [](std::uint32_t) -> Result<void> { return {}; }, c.clock());
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(probes, 180);
    EXPECT_TRUE(std::all_of(c.sleeps.begin(), c.sleeps.end(), [](auto d) { return d == 500ms; }));
    EXPECT_NE(err.find(" wait-for-exit: game never appeared within 1m30s\n"), std::string::npos) << err;

    // A game that shows up on the fourth probe is handed on at once.
    SteppingClock c2;
    probes = 0;
    std::uint32_t awaited = 0;
    ::testing::internal::CaptureStderr();
    spawn_detail::waitForGameExitWith(
        90s, [&] { return ++probes == 4 ? 4242u : 0u; },
        [&](std::uint32_t pid) -> Result<void> { return awaited = pid, Result<void>{}; }, c2.clock());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(awaited, 4242u);
}

// Past the caller's limit the start wait goes on while Steam is still preparing the game, up to
// its own bound, and hands on a game that comes up meanwhile.
TEST(StartWait, GoesOnWhileSteamPreparesTheGame) {
    struct Case {
        const char* name;
        std::chrono::seconds preparingFor;  // from the start; counted on the stepping clock
        std::chrono::seconds gameAt;        // 0: never
        spawn_detail::StartWait::End want;
        std::chrono::seconds waited;
        const char* wantLog;
    };
    const Case cases[] = {
        {"nothing prepared: the limit as ever", 0s, 0s, spawn_detail::StartWait::End::Limit, 90s,
         " wait-for-exit: game never appeared within 1m30s\n"},
        {"game found while preparing", 300s, 200s, spawn_detail::StartWait::End::Found, 200s, nullptr},
        {"launch ends without a game", 300s, 0s, spawn_detail::StartWait::End::LaunchEnded, 300s,
         " wait-for-exit: game never appeared; Steam's launch of it has ended\n"},
        {"preparing past the bound", 3600s, 0s, spawn_detail::StartWait::End::PreparingLimit, 900s,
         " wait-for-exit: game never appeared within 15m0s while Steam prepared it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteppingClock clock;
        const auto start = clock.t;
        const auto elapsed = [&] { return clock.t - start; };
        const spawn_detail::Probe game = [&] { return c.gameAt > 0s && elapsed() >= c.gameAt ? 4242u : 0u; };
        const spawn_detail::PreparingProbe preparing = [&] { return elapsed() < c.preparingFor; };

        const spawn_detail::StartWait got = spawn_detail::waitForGameStartWith(90s, game, clock.clock(), preparing);
        EXPECT_EQ(got.end, c.want);
        EXPECT_EQ(got.pid, c.want == spawn_detail::StartWait::End::Found ? 4242u : 0u);
        EXPECT_EQ(elapsed(), c.waited);

        SteppingClock again;
        const auto againStart = again.t;
        ::testing::internal::CaptureStderr();
        spawn_detail::waitForGameExitWith(
            90s, [&] { return c.gameAt > 0s && again.t - againStart >= c.gameAt ? 4242u : 0u; },
            [](std::uint32_t) -> Result<void> { return {}; }, again.clock(),
            [&] { return again.t - againStart < c.preparingFor; });
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.wantLog) EXPECT_NE(err.find(c.wantLog), std::string::npos) << err;
        else EXPECT_EQ(err.find("never appeared"), std::string::npos) << err;
        const bool extended = c.preparingFor > 90s;
        EXPECT_EQ(err.find(" wait-for-exit: Steam is still preparing the game after 1m30s; waiting for it up to 15m0s\n") !=
                      std::string::npos,
                  extended)
            << err;
    }
}

TEST(SteamLaunch, OnlyTheReaperOfThisGameCounts) {
    struct Case {
        std::vector<std::string> argv;
        bool want;
    };
    const Case cases[] = {
        {{"/home/deck/.local/share/Steam/ubuntu12_32/reaper", "SteamLaunch", "AppId=990080", "--",
          "/home/deck/.local/share/Steam/ubuntu12_32/steam-launch-wrapper", "--", "proton", "waitforexitandrun"},
         true},
        {{"reaper", "SteamLaunch", "AppId=990080", "--", "x"}, true},
        {{"reaper", "SteamLaunch", "AppId=990080"}, true},
        {{"reaper", "SteamLaunch", "AppId=1091500", "--", "x"}, false},         // another game
        {{"reaper", "SteamLaunch", "AppId=9900800", "--", "x"}, false},
        {{"reaper", "SteamLaunch", "--", "tool", "AppId=990080"}, false},       // the launched command's own
        {{"/usr/bin/not-reaper", "SteamLaunch", "AppId=990080", "--", "x"}, false},
        {{"/usr/bin/reaper-helper", "AppId=990080"}, false},
        {{"HogwartsLegacy-Win64-Shipping.exe", "AppId=990080"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.argv) shown += a + " ";
        EXPECT_EQ(isSteamLaunchOfGame(c.argv), c.want) << shown;
    }
}

#ifndef _WIN32
// The scan finds a real process that Steam's reaper would be, and no look-alike. Processes of
// other test runs may show too, so the assertions are about the ones this test started.
TEST_F(ProcessProbe, SteamsLaunchOfTheGameIsFoundInTheProcessList) {
    const auto sleeper = [](std::string argv0, std::vector<std::string> args) {
        orvex::testing::ProcessOptions o;
        o.argv0 = std::move(argv0);
        o.args = {"-c", "sleep 60; exit 0", "reaper"};  // two commands: bash must not become sleep
        o.args.insert(o.args.end(), args.begin(), args.end());
        return orvex::testing::startProcess("/bin/bash", o);
    };
    auto launch = sleeper("/home/deck/.local/share/Steam/ubuntu12_32/reaper", {"SteamLaunch", "AppId=990080", "--", "x"});
    auto other = sleeper("/home/deck/.local/share/Steam/ubuntu12_32/reaper", {"SteamLaunch", "AppId=1091500", "--", "x"});
    auto lookalike = sleeper("/usr/bin/bash", {"SteamLaunch", "AppId=990080", "--", "x"});
    const auto has = [](std::uint32_t pid) {
        const auto pids = steamLaunchPIDs();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    EXPECT_TRUE(waitUntil([&] { return has(launch.pid()); }, 10s)) << "shows once the program runs";
    EXPECT_FALSE(has(other.pid()));
    EXPECT_FALSE(has(lookalike.pid()));

    launch.kill();
    (void)launch.wait(10s);
    EXPECT_FALSE(has(launch.pid())) << "gone with its process";
}
#endif

TEST_F(ProcessProbe, StartWaitFindsAGameThatComesUpLaterAndGivesUpAtTheLimit) {
    // Other test runs on this machine may have a game process up, so the limit is shown with a
    // probe that finds none. (The exact timing is StartWait's, on a clock of its own.)
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(spawn_detail::waitForGameStartWith(700ms, [] { return 0u; }), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 700ms);

    // The game comes up once the wait has looked twice and found nothing.
    std::atomic<int> probes{0};
    std::optional<FakeGame> game;
    std::thread starter([&] {
        if (waitUntil([&] { return probes >= 2; }, 30s)) game = startGame(30s);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t pid = spawn_detail::waitForGameStartWith(60s, [&] {
        ++probes;
        return findGamePID();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    starter.join();
    ASSERT_TRUE(game);
    EXPECT_EQ(pid, game->pid());
    EXPECT_GT(probes, 2);
    EXPECT_LT(took, 60s) << "found before the limit";
}

TEST_F(ProcessProbe, ExitWaitReturnsOnceTheGameHasEnded) {
    const auto start = std::chrono::steady_clock::now();
    FakeGame game = startGame(1500ms);
    ::testing::internal::CaptureStderr();
    WaitForGameExit(10s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(game.waitExit(0ms)) << "WaitForGameExit returned while the game still ran";
    EXPECT_EQ(err, "");
}

TEST_F(ProcessProbe, GameThatNeverAppearsOrCannotBeOpenedIsLoggedAndTheWaitReturns) {
    ::testing::internal::CaptureStderr();
    spawn_detail::waitForGameExitWith(1500ms, [] { return 0u; }, spawn_detail::awaitProcessExit);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" wait-for-exit: game never appeared within 1.5s\n"), std::string::npos) << err;

    // A game process gone between the probe and the open: the open fails for real.
#ifdef _WIN32
    // Wine keeps an ended process openable for a while, so take an id no process can have.
    const std::uint32_t gone = 0xFFFFFFFC;
#else
    std::uint32_t gone = 0;
    {
        FakeGame game = startGame(30s);
        gone = game.pid();
    }
#endif
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    spawn_detail::waitForGameExitWith(10s, [&] { return gone; }, spawn_detail::awaitProcessExit);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "no wait for a game that cannot be watched";
    const std::string want = fmt::format(" wait-for-exit: OpenProcess({}): ", gone);
    const size_t at = err.find(want);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_GT(err.size(), at + want.size() + 1) << "the system's error follows: " << err;
}

#ifndef _WIN32
// A pidfd that cannot be had (for another reason than that the process is gone) or polled says
// nothing about the game: the wait falls back to the 500 ms probe and returns only once the game
// has ended, so the clean-up never runs under it.
TEST_F(ProcessProbe, LinuxExitWaitProbesWhenThePidfdFails) {
    const auto real = spawn_detail::PidfdCalls::real();
    struct Case {
        const char* name;
        spawn_detail::PidfdCalls calls;
        const char* wantLog;
    } cases[] = {
        {"pidfd_open fails", {[](std::uint32_t) { return errno = EMFILE, -1; }, real.poll}, "pidfd_open"},
        {"poll fails", {real.open, [](int) { return errno = ENOMEM, -1; }}, "poll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        FakeGame game = startGame(1500ms);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (findGamePID() != game.pid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(findGamePID(), game.pid());

        ::testing::internal::CaptureStderr();
        const Result<void> r = spawn_detail::awaitProcessExitWith(game.pid(), c.calls, spawn_detail::WaitClock::real());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(r.has_value());
        // The game lives 1.5 s from its own start. A process in its last moments has already
        // given up its command line, which ends the probe a moment before the process is gone,
        // so its end is awaited here rather than required at once.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << "the wait returned while the game still ran";
        EXPECT_TRUE(game.waitExit(10s));
        const std::string want = fmt::format(" wait-for-exit: {}({}): ", c.wantLog, game.pid());
        EXPECT_NE(err.find(want), std::string::npos) << err;
        EXPECT_NE(err.find("; probing every 500ms until it exits\n"), std::string::npos) << err;
    }
}
#endif

// One folder for the fake Steam of every test in this process: GIO reads the XDG folders once
// and keeps what it found there, so each test's handler has to sit where the first one did.
const fs::path& fakeSteamRoot() {
    static TempDir root;
    return root.path();
}

class LaunchThroughSteam : public ::testing::Test {
protected:
    void SetUp() override { steam.useInThisProcess(); }
    FakeSteam steam{fakeSteamRoot() / "steam"};
};

TEST_F(LaunchThroughSteam, SteamStartsTheGameAndTheWaitsFollowIt) {
    steam.setGameLifetime(2s);
    const size_t before = steam.launches().size();
    const Result<void> r = LaunchGame();
    ASSERT_TRUE(r) << r.error().message();

    // Found running after the launch returned: the launch did not wait for the game to end.
    const std::uint32_t pid = waitForGameStart(10s);
    const auto launches = steam.waitForLaunches(before + 1, 5s);
    ASSERT_EQ(launches.size(), before + 1);
    EXPECT_EQ(launches.back().uri, game::launchURI);
    EXPECT_EQ(pid, launches.back().pid);

    ::testing::internal::CaptureStderr();
    WaitForGameExit(10s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(findGamePID(), pid) << "the wait returned while the game still ran";
}

// With nothing claiming steam:// links the launch fails with the system's reason. It runs in a
// fresh process of its own, since GIO keeps what it read about handlers for the process's life.
TEST(LaunchWithoutSteam, FailsWithTheSystemsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // fork, not clone: clone's child stack would lie on AddressSanitizer's fake stack.
    GTEST_FLAG_SET(death_test_use_fork, true);
    EXPECT_EXIT(
        {
            int code = 0;
            {
                orvex::testing::Sandbox empty;
                empty.useInThisProcess();
                if (const Result<void> r = LaunchGame(); !r) {
                    std::fprintf(stderr, "<%s> wraps=%d\n", r.error().message().c_str(), r.error().inner() != nullptr);
                    code = 3;
                }
            }
            std::fflush(stderr);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(3), "<steam launch failed: .+> wraps=1");
}

}  // namespace
}  // namespace orvex
