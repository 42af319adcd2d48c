#include "game/steamlibs.h"

#include <algorithm>

#include "game/gamefacts.h"
#include "game/keyvalues.h"

namespace orvex {

namespace {

bool isLibraryNumber(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One folder name and nothing more: no separator, no drive, no way up or out.
bool isPlainFolderName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20;
    });
}

}  // namespace

Result<SteamLibraryList> steamLibrariesFrom(std::string_view text) {
    const auto top = TRY(parseKeyValues(text));
    const KeyValue* folders = findBlock(top, "libraryfolders");
    if (!folders) return fail("no \"libraryfolders\" block");
    SteamLibraryList out;
    for (const KeyValue& e : folders->entries) {
        if (!isLibraryNumber(e.key)) continue;
        SteamLibraryEntry lib;
        lib.line = e.line;
        if (!e.isBlock) {
            lib.path = e.text;
        } else {
            const KeyValue* path = e.find("path");
            if (!path || path->isBlock) {
                out.skipped.push_back(fmt::format("line {}: library \"{}\" has no \"path\"", e.line, shownInMessage(e.key)));
                continue;
            }
            lib.path = path->text;
            if (const KeyValue* apps = e.find("apps"); apps && apps->isBlock)
                lib.apps = apps->find(game::steamAppId) ? AppsListing::ListsGame : AppsListing::DoesNotListGame;
        }
        if (lib.path.empty()) {
            out.skipped.push_back(fmt::format("line {}: library \"{}\" has an empty path", e.line, shownInMessage(e.key)));
            continue;
        }
        out.libraries.push_back(std::move(lib));
    }
    return out;
}

Result<std::string> gameInstallDirFrom(std::string_view text) {
    const auto top = TRY(parseKeyValues(text));
    const KeyValue* state = findBlock(top, "AppState");
    if (!state) return fail("no \"AppState\" block");
    if (const KeyValue* id = state->find("appid"); id && !id->isBlock && id->text != game::steamAppId)
        return failf("line {}: the manifest of app \"{}\", not {}", id->line, shownInMessage(id->text), game::steamAppId);
    const KeyValue* dir = state->find("installdir");
    if (!dir || dir->isBlock) return fail("no \"installdir\"");
    if (!isPlainFolderName(dir->text)) return failf("line {}: \"installdir\" is not a plain folder name", dir->line);
    return dir->text;
}

std::vector<SteamLibraryEntry> inProbeOrder(std::vector<SteamLibraryEntry> libraries) {
    std::vector<SteamLibraryEntry> out;
    out.reserve(libraries.size());
    for (const AppsListing group : {AppsListing::ListsGame, AppsListing::Unknown, AppsListing::DoesNotListGame})
        for (SteamLibraryEntry& lib : libraries)
            if (lib.apps == group) out.push_back(std::move(lib));
    return out;
}

}  // namespace orvex
