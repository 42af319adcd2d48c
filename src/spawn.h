// Starting the game through Steam and watching its process.
#pragma once

#include <chrono>
#include <cstdint>

#include "error.h"

namespace orvex {

// Hands "steam://rungameid/990080" to the desktop; does not wait for Steam or the game.
Result<void> LaunchGame();

// The id of the first running game process in the system's process list, or 0.
std::uint32_t findGamePID();

// Polls every 500 ms until the game's process shows up; 0 when `limit` passed first.
std::uint32_t waitForGameStart(std::chrono::milliseconds limit);

// Waits for the game to start (up to `limit`) and then to exit; logs when it never appeared or
// cannot be watched.
void WaitForGameExit(std::chrono::milliseconds limit);

}  // namespace orvex
