#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fakegame.h"
#include "gamefacts.h"
#include "log.h"
#include "spawn.h"
#include "tempdir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::FakeGame;
using orvex::testing::TempDir;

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
    // The program has to be past exec before its argv[0] is the game's.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (findGamePID() != game.pid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForGameStart(90s), game.pid());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms) << "the first probe must not wait";
}

TEST_F(ProcessProbe, FirstOfTwoGameProcessesInListOrderCounts) {
    FakeGame a = startGame(30s);
    FakeGame b = startGame(30s);
    std::this_thread::sleep_for(300ms);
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
    std::this_thread::sleep_for(300ms);
    const std::uint32_t none = findGamePID();
    EXPECT_NE(none, longer.pid());
    EXPECT_NE(none, suffixed.pid());

#ifdef _WIN32
    FakeGame lower = startGame(30s, {}, orvex::testing::copyFakeGameAs(tmp / "lower", "hogwartslegacy-win64-shipping.exe"));
#else
    FakeGame lower = startGame(30s, "Z:\\Games\\Phoenix\\Binaries\\Win64\\hogwartslegacy-win64-shipping.exe");
#endif
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (findGamePID() != lower.pid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(findGamePID(), lower.pid());
}

}  // namespace
}  // namespace orvex
