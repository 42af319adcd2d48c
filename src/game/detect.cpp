#include "game/detect.h"

#include <optional>
#include <set>
#include <system_error>

#include "game/gamefacts.h"
#include "game/keyvalues.h"
#include "game/steamlibs.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Steam's own records are a few kilobytes; anything far larger is not one of them and is not
// read into memory at all.
constexpr std::uintmax_t maxRecordBytes = KeyValuesLimits{}.maxBytes;

// One of Steam's record files, whole; nothing when it does not exist. Errors are short reasons;
// the caller names the file.
Result<std::optional<std::string>> readSteamRecord(const fs::path& file) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return fail(sys::errorText(ec));
    // A named pipe or a device would block or never end.
    if (!fs::is_regular_file(st)) return fail("not a file");
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return fail(sys::errorText(ec));
    if (size > maxRecordBytes) return failf("larger than {} bytes", maxRecordBytes);
    auto text = sys::readFile(file);
    if (!text) return fail(text.error().code() ? sys::errorText(text.error().code()) : text.error().message());
    return std::move(*text);
}

// The game folders to try in a library: the one Steam's app manifest names, then the usual one.
std::vector<fs::path> gameFoldersIn(const fs::path& library, std::vector<std::string>& notes) {
    std::vector<fs::path> out;
    const fs::path manifest = sys::joinClean(library, game::appManifestRelativePath);
    std::optional<std::string> dir;
    if (auto text = readSteamRecord(manifest); !text || *text) {
        auto named = text ? gameInstallDirFrom(**text) : std::unexpected(text.error());
        if (named) dir = std::move(*named);
        else
            notes.push_back(fmt::format("game discovery: {}: {}; the usual folder name is used", sys::toUtf8(manifest),
                                        named.error().message()));
    }
    if (dir) out.push_back(sys::joinClean(library, fmt::format("{}/{}", game::libraryGamesFolder, *dir)));
    if (!dir || *dir != game::gameFolderName) out.push_back(sys::joinClean(library, game::libraryRelativeFolder));
    return out;
}

// Every library that Steam's lists under `steamRoots` name, each list read once.
std::vector<SteamLibraryEntry> listedLibraries(std::span<const fs::path> steamRoots, std::vector<std::string>& notes) {
    std::vector<SteamLibraryEntry> all;
    std::set<std::string> seenRoots;
    for (const fs::path& root : steamRoots) {
        std::error_code ec;
        // No Steam there: nothing to report. The same Steam under two names is read once.
        if (root.empty() || !fs::is_directory(root, ec)) continue;
        if (!seenRoots.insert(folderIdentity(root)).second) continue;
        const fs::path listFile = sys::joinClean(root, game::libraryListRelativePath);
        const std::string listName = sys::toUtf8(listFile);
        auto text = readSteamRecord(listFile);
        if (text && !*text) text = fail("missing");
        auto list = text ? steamLibrariesFrom(**text) : std::unexpected(text.error());
        if (!list) {
            notes.push_back(
                fmt::format("game discovery: {}: {}; its libraries are not searched", listName, list.error().message()));
            continue;
        }
        for (const std::string& why : list->skipped)
            notes.push_back(fmt::format("game discovery: {}: {}; skipped", listName, why));
        for (SteamLibraryEntry& lib : list->libraries) {
            lib.listedIn = listName;
            all.push_back(std::move(lib));
        }
    }
    return all;
}

std::string gameFoundIn(std::span<const fs::path> fixedFolders, std::span<const fs::path> steamInstallFolders,
                        const ExistsTest& exists, GameSource& source) {
    for (const fs::path& folder : fixedFolders) {
        if (exists(folder)) {
            source = GameSource::FixedFolder;
            return sys::toUtf8(folder);
        }
    }
    for (const fs::path& steam : steamInstallFolders) {
        // An empty value would join to a folder relative to wherever the launcher was started.
        if (steam.empty()) continue;
        const fs::path folder = sys::joinClean(steam, game::libraryRelativeFolder);
        if (exists(folder)) {
            source = GameSource::SteamFolder;
            return sys::toUtf8(folder);
        }
    }
    return {};
}

}  // namespace

bool gameExeExists(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(sys::joinClean(folder, game::exeRelativePath), ec);
}

std::string findGamePathIn(std::span<const fs::path> fixedFolders, std::span<const fs::path> steamInstallFolders,
                           const ExistsTest& exists) {
    GameSource ignored{};
    return gameFoundIn(fixedFolders, steamInstallFolders, exists, ignored);
}

GameSearch searchForGame(std::span<const fs::path> fixedFolders, std::span<const fs::path> steamInstallFolders,
                         std::span<const fs::path> steamRoots, const ExistsTest& exists) {
    GameSearch out;
    out.found.path = gameFoundIn(fixedFolders, steamInstallFolders, exists, out.found.source);
    if (!out.found.path.empty()) return out;

    std::set<std::string> seen;
    for (const SteamLibraryEntry& lib : inProbeOrder(listedLibraries(steamRoots, out.notes))) {
        const auto passOver = [&](std::string_view why) {
            out.notes.push_back(fmt::format("game discovery: library \"{}\" ({} line {}): {}", shownInMessage(lib.path, 260),
                                            lib.listedIn, lib.line, why));
        };
        const fs::path library = sys::u8path(lib.path);
        // A relative path would be taken from wherever the launcher was started.
        if (!library.is_absolute()) {
            passOver("not an absolute path; skipped");
            continue;
        }
        std::error_code ec;
        const fs::file_status st = fs::status(library, ec);
        if (st.type() == fs::file_type::not_found) {
            passOver("does not exist; skipped");
            continue;
        }
        if (ec) {
            passOver(fmt::format("cannot be reached: {}; skipped", sys::errorText(ec)));
            continue;
        }
        if (!fs::is_directory(st)) {
            passOver("not a folder; skipped");
            continue;
        }
        const std::string identity = folderIdentity(library);
        if (identity.empty()) {
            passOver("cannot be resolved; skipped");
            continue;
        }
        if (!seen.insert(identity).second) {
            passOver("listed more than once; skipped");
            continue;
        }
        for (const fs::path& folder : gameFoldersIn(library, out.notes)) {
            if (!exists(folder)) continue;
            out.found = {sys::toUtf8(folder), GameSource::SteamLibrary, lib.listedIn};
            return out;
        }
        if (lib.apps == AppsListing::ListsGame) passOver("lists the game, but holds no game executable; passed over");
    }
    return out;
}

std::string discoveryLine(const GameLocation& found) {
    switch (found.source) {
    case GameSource::FixedFolder:
        return fmt::format("game discovery: found at {} (a usual Steam library folder)", found.path);
    case GameSource::SteamFolder:
        return fmt::format("game discovery: found at {} (Steam's install folder)", found.path);
    case GameSource::SteamLibrary:
        return fmt::format("game discovery: found at {} (a library listed in {})", found.path, found.libraryList);
    case GameSource::NotFound:
        break;
    }
    return "game discovery: not found in any Steam library";
}

GameLocation FindGame() {
    GameSearch search = searchForGame(fixedGameFolders(), steamInstallFolders(), steamRoots(), gameExeExists);
    for (const std::string& note : search.notes) logLine(note);
    logLine(discoveryLine(search.found));
    return std::move(search.found);
}

std::string FindGamePath() { return FindGame().path; }

}  // namespace orvex
