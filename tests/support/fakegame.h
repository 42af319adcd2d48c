// Stand-ins for the game in tests. The fake game is a real program under the game's image name
// (HogwartsLegacy-Win64-Shipping.exe) that lives for a given time and then exits on its own;
// process probes and waits see it exactly as they would see the game.
//
//   FakeGame game = FakeGame::start({.lifetime = 3s});
//   EXPECT_EQ(findGamePID(), game.pid());
//   game.waitExit(5s);
//
// start() returns once the process shows under its image name, so a probe right after it finds
// it. A FakeGame that is still running when it goes is ended, so a failing test leaves nothing
// behind. Tests that start game processes, or read the process list for the game, share one
// process list: give such a test executable the RESOURCE_LOCK `orvex_game_process`
// (tests/CMakeLists.txt) so they run one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/subprocess.h"

namespace orvex::testing {

// The fake game program built beside the tests (a Windows path under Wine).
std::filesystem::path fakeGameExe();

// Copies the fake game to `folder`/`fileName`, for processes under other image names (Windows
// takes the image name from the file; Linux can also use FakeGame::Options::argv0).
std::filesystem::path copyFakeGameAs(const std::filesystem::path& folder, const std::string& fileName);

// Lays a stand-in game executable (a small file, not a program) at
// <libraryRoot>/steamapps/common/Hogwarts Legacy/Phoenix/Binaries/Win64/ and returns the game
// folder <libraryRoot>/steamapps/common/Hogwarts Legacy.
std::filesystem::path makeFakeGameInstall(const std::filesystem::path& libraryRoot);

class FakeGame {
public:
    struct Options {
        std::chrono::milliseconds lifetime{std::chrono::minutes(1)};
        // Linux: argv[0] as /proc shows it (empty: the program's path). Under Proton it is the
        // Windows path of the .exe, e.g. "Z:\\...\\HogwartsLegacy-Win64-Shipping.exe".
        // Ignored on Windows, where the image name is the file's name.
        std::string argv0;
        std::filesystem::path program;  // empty: fakeGameExe()
    };

    // Starts the program; throws std::runtime_error when it cannot be started.
    static FakeGame start(const Options& options);

    std::uint32_t pid() const { return pid_; }
    // True once the process has ended (then it is also reaped); false when `timeout` passed.
    bool waitExit(std::chrono::milliseconds timeout);
    // Ends the process now and reaps it.
    void stop();

private:
    explicit FakeGame(ChildProcess process);
    std::uint32_t pid_ = 0;
    std::optional<ChildProcess> process_;  // empty once stopped
};

}  // namespace orvex::testing
