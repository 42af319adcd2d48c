// Finding the game folder without asking the user.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvex {

// Where discovery found the game.
enum class GameSource {
    NotFound,
    FixedFolder,   // one of the usual library locations
    SteamFolder,   // the library in Steam's own install folder
    SteamLibrary,  // a library from Steam's list of libraries (libraryfolders.vdf)
};

struct GameLocation {
    std::string path;  // the game folder; empty when not found
    GameSource source = GameSource::NotFound;
    std::string libraryList;  // SteamLibrary: the libraryfolders.vdf that listed the library
};

// The game folder, or an empty text when no candidate holds the game's executable.
std::string FindGamePath();

// FindGamePath with where the game was found. Logs that, and every library of Steam's lists
// that it passed over and why.
GameLocation FindGame();

// The log line of a discovery's result.
std::string discoveryLine(const GameLocation& found);

using ExistsTest = std::function<bool(const std::filesystem::path&)>;

// The decision behind FindGamePath, over values: the fixed folders in order (a hit is returned
// exactly as given), then each Steam install folder joined with the library's game folder (the
// join cleans the path). `exists` is the existence test applied to a candidate's executable.
std::string findGamePathIn(std::span<const std::filesystem::path> fixedFolders,
                           std::span<const std::filesystem::path> steamInstallFolders, const ExistsTest& exists);

struct GameSearch {
    GameLocation found;
    // Each library (or list of libraries) of Steam's that was passed over, and why: one log line
    // each.
    std::vector<std::string> notes;
};

// All of discovery: findGamePathIn's candidates in their order; when none holds the game, the
// libraries listed in `steamapps/libraryfolders.vdf` under each of `steamRoots` (those whose
// "apps" name the game first). In a library the game folder is the app manifest's "installdir"
// below steamapps/common when the manifest names one, else the usual folder; it must pass
// `exists`. Only those files and folders are looked at.
GameSearch searchForGame(std::span<const std::filesystem::path> fixedFolders,
                         std::span<const std::filesystem::path> steamInstallFolders,
                         std::span<const std::filesystem::path> steamRoots, const ExistsTest& exists);

// True when the game's executable exists below `folder`; kind, size and version are not looked at.
bool gameExeExists(const std::filesystem::path& folder);

// Per OS: the usual library locations, probed first.
std::vector<std::filesystem::path> fixedGameFolders();
// Per OS: Steam's own install folders (Windows registry, Linux ~/.steam links), in probe order.
std::vector<std::filesystem::path> steamInstallFolders();
// Per OS: the folders where Steam may keep its list of libraries: the install folders from the
// registry on Windows; on Linux the ~/.steam links and the native and Flatpak data folders.
std::vector<std::filesystem::path> steamRoots();
// Per OS: a text that is the same for two spellings of one existing folder (symbolic links
// resolved; on Windows letter case ignored); empty when the folder cannot be resolved.
std::string folderIdentity(const std::filesystem::path& folder);

}  // namespace orvex
