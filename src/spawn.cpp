// Stand-in until launch and process watch land; its owner replaces this file.
#include "spawn.h"

namespace orvex {

Result<void> LaunchGame() { return fail("launching the game is missing from this build"); }
std::uint32_t findGamePID() { return 0; }
std::uint32_t waitForGameStart(std::chrono::milliseconds) { return 0; }
void WaitForGameExit(std::chrono::milliseconds) {}

}  // namespace orvex
