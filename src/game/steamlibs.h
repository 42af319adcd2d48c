// What Steam's own records say about its libraries and about the game in them, read from their
// text: `steamapps/libraryfolders.vdf` under Steam's install folder lists every library, and
// `steamapps/appmanifest_990080.acf` in a library records the game's install there. Values in,
// values out; discovery (detect.cpp) does the reading and the existence tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex {

// Whether a library's "apps" block names the game. The older formats of the file have no such
// block, so nothing is known there.
enum class AppsListing { ListsGame, Unknown, DoesNotListGame };

struct SteamLibraryEntry {
    std::string path;  // as Steam wrote it, escapes undone; not checked here
    AppsListing apps = AppsListing::Unknown;
    int line = 0;          // where the entry stands in the file
    std::string listedIn;  // the file that listed it, filled in by the caller
};

struct SteamLibraryList {
    std::vector<SteamLibraryEntry> libraries;  // in the file's order
    // Numbered entries that name no library, one short line each ("line 9: library \"2\" has no
    // \"path\"").
    std::vector<std::string> skipped;
};

// The libraries of a libraryfolders.vdf. Its numbered entries ("0", "1", …) are the libraries:
// a block with "path" and "apps" (the current format), a block with "path" alone, or the path
// itself as the value (the oldest format). Other keys ("contentstatsid", …) are not libraries.
// An error when the text is malformed or holds no "libraryfolders" block.
Result<SteamLibraryList> steamLibrariesFrom(std::string_view libraryFoldersText);

// The game's folder name below steamapps/common, from the "installdir" of its app manifest. An
// error when the text is malformed, is the manifest of another app, has no "installdir", or its
// "installdir" is not one plain folder name (nothing outside the library may be reached).
Result<std::string> gameInstallDirFrom(std::string_view appManifestText);

// The order in which discovery tries libraries: those whose "apps" list the game, then those
// that do not say, then those that list other games only; the given order within each group.
std::vector<SteamLibraryEntry> inProbeOrder(std::vector<SteamLibraryEntry> libraries);

}  // namespace orvex
