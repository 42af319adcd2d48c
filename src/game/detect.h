// Finding the game folder without asking the user.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvex {

// The game folder, or an empty text when no candidate holds the game's executable.
std::string FindGamePath();

// The decision behind FindGamePath, over values: the fixed folders in order (a hit is returned
// exactly as given), then each Steam install folder joined with the library's game folder (the
// join cleans the path). `exists` is the existence test applied to a candidate's executable.
std::string findGamePathIn(std::span<const std::filesystem::path> fixedFolders,
                           std::span<const std::filesystem::path> steamInstallFolders,
                           const std::function<bool(const std::filesystem::path&)>& exists);

// True when the game's executable exists below `folder`; kind, size and version are not looked at.
bool gameExeExists(const std::filesystem::path& folder);

// Per OS: the usual library locations, probed first.
std::vector<std::filesystem::path> fixedGameFolders();
// Per OS: Steam's own install folders (Windows registry, Linux ~/.steam links), in probe order.
std::vector<std::filesystem::path> steamInstallFolders();

}  // namespace orvex
