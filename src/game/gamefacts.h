// The fixed facts of the game and of Steam that discovery, launch, staging and clean-up rely
// on. Relative paths are written with forward slashes; sys::joinClean turns them into the
// platform's separators when they are joined to a folder.
#pragma once

#include <array>
#include <string_view>

namespace orvex::game {

inline constexpr std::string_view steamAppId = "990080";
inline constexpr std::string_view launchURI = "steam://rungameid/990080";

// The game folder inside a Steam library.
inline constexpr std::string_view libraryRelativeFolder = "steamapps/common/Hogwarts Legacy";
// Where a Steam library keeps its games, each in a folder named by its app manifest's "installdir".
inline constexpr std::string_view libraryGamesFolder = "steamapps/common";
inline constexpr std::string_view gameFolderName = "Hogwarts Legacy";
// Inside a library: Steam's record of the game's install there.
inline constexpr std::string_view appManifestRelativePath = "steamapps/appmanifest_990080.acf";
// Inside Steam's install folder: Steam's list of all its libraries.
inline constexpr std::string_view libraryListRelativePath = "steamapps/libraryfolders.vdf";

// Relative to the game folder.
inline constexpr std::string_view exeRelativePath = "Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe";
inline constexpr std::string_view binariesRelativeFolder = "Phoenix/Binaries/Win64";
inline constexpr std::string_view clientModRelativeFolder = "Phoenix/Binaries/Win64/Mods/Orvex";

// The running game's process image name, compared without regard to letter case.
inline constexpr std::string_view processImageName = "HogwartsLegacy-Win64-Shipping.exe";

// Registry keys under HKEY_LOCAL_MACHINE whose string value `InstallPath` names Steam's
// install folder (itself a Steam library root), probed in this order.
inline constexpr std::array<std::wstring_view, 2> steamRegistryKeys = {
    L"SOFTWARE\\WOW6432Node\\Valve\\Steam",
    L"SOFTWARE\\Valve\\Steam",
};
inline constexpr std::wstring_view steamInstallPathValue = L"InstallPath";

// The usual Steam library locations on Windows, probed before Steam's own install folder.
inline constexpr std::array<std::string_view, 6> windowsFixedGameFolders = {
    "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy",
    "C:\\Program Files\\Steam\\steamapps\\common\\Hogwarts Legacy",
    "D:\\SteamLibrary\\steamapps\\common\\Hogwarts Legacy",
    "E:\\SteamLibrary\\steamapps\\common\\Hogwarts Legacy",
    "F:\\SteamLibrary\\steamapps\\common\\Hogwarts Legacy",
    "G:\\SteamLibrary\\steamapps\\common\\Hogwarts Legacy",
};

}  // namespace orvex::game
