// Finding the game folder without asking the user.
#pragma once

#include <string>

namespace orvex {

// The game folder, or an empty text when no candidate holds the game's executable.
std::string FindGamePath();

}  // namespace orvex
