// Client staging: the blob cache, staging into the game folder, the staged-files record and
// the clean-up that removes exactly what the record lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/progress.h"
#include "base/relpath.h"
#include "content/download.h"
#include "content/manifest.h"
#include "game/spawn.h"

namespace orvex {

// ---- staging --------------------------------------------------------------------------------

// Progress of entry i of n in the fetch phase (10…70) and the install phase (75…95).
int fetchPercent(std::size_t i, std::size_t n);
int installPercent(std::size_t j, std::size_t n);

// The game path of a dest: `gameRoot` joined with `dest`, "/" becoming the platform separator.
std::filesystem::path gamePath(std::string_view gameRoot, std::string_view dest);

struct StageOptions {
    StageOptions() = default;
    StageOptions(const DownloadLimits& download, const HttpBatchOptions& http = {}) : download(download), http(http) {}

    DownloadLimits download;
    HttpBatchOptions http;  // how many downloads run at once
    // Asked to stop (the window closed): the downloads are cancelled at once, and what this
    // staging placed goes again as on any failure; Stage then fails with "Staging stopped".
    std::stop_token stop;
};

// Lays the manifest's files into the game folder through the blob cache and writes the
// staged-files record. Refuses before touching anything when a dest is unsafe, a digest is not
// 64 hex digits, or a file the launcher did not place is in the way. On a failure while
// installing, every file copied in this call is removed again, and every folder it created. A
// journal of the planned destinations and folders (state/staging.json) lives from just before the
// first copy until the record is written, so that a killed staging can be undone later; a
// journal left by an earlier, broken staging is undone first.
Result<void> Stage(const std::string& gameRoot, const ClientManifest& manifest, const ProgressFn& progress,
                   const StageOptions& options = {});

// ---- staged-files record --------------------------------------------------------------------

// staged.json in the state folder. Keys are written in this order; a game folder whose path is
// not UTF-8 (a Linux folder name is bytes) adds "game_root_bytes" after them, the path's bytes
// percent-encoded, which reading prefers to the "game_root" text.
struct Sidecar {
    std::int64_t Schema = 0;
    std::string ManifestVersion;
    std::string StagedAt;   // UTC, RFC 3339 with seconds and "Z"
    std::string GameRoot;   // absolute game folder the files were laid into
    std::vector<std::string> Files;  // relative, forward slashes

    bool operator==(const Sidecar&) const = default;
};

Result<std::filesystem::path> sidecarPath();
// nullopt when there is no record; a record that cannot be read or decoded is an error.
Result<std::optional<Sidecar>> readSidecar();
// ".tmp" (0600) + rename, the state folder created 0700 when missing.
Result<void> writeSidecar(const Sidecar& record);
// Two-space JSON, keys in the order above, no final line break.
std::string encodeSidecar(const Sidecar& record);
Result<Sidecar> decodeSidecar(std::string_view text);

// The staging journal (staging.json in the state folder): the destinations a staging is about
// to fill, from just before its first copy until its record is written, so that a killed
// staging can be undone.
struct Journal {
    std::string GameRoot;
    std::vector<std::string> Files;
    // Files of the record being replaced that the new one will not list, in that record's own
    // game folder; removed once the new record is written.
    std::string ReplacedGameRoot;
    std::vector<std::string> ReplacedFiles;
    // Folders the launcher created (or is about to create) in GameRoot, and those the replaced
    // record's game folder holds from an earlier staging: removed once empty. Written after the
    // keys above, which older builds read alone.
    std::vector<std::string> Folders;
    std::vector<std::string> ReplacedFolders;

    bool operator==(const Journal&) const = default;
};

std::string encodeJournal(const Journal& journal);
Result<Journal> decodeJournal(std::string_view text);

// The folders the launcher created in the game folder of the staged-files record
// (staged-folders.json beside it, so that the record keeps exactly its own keys): removed by the
// clean-up once they are empty. A folder that existed before is never listed.
struct StagedFolders {
    std::string GameRoot;
    std::vector<std::string> Folders;  // relative, forward slashes

    bool operator==(const StagedFolders&) const = default;
};

std::string encodeStagedFolders(const StagedFolders& folders);
Result<StagedFolders> decodeStagedFolders(std::string_view text);

// Adds a path (relative to the game folder, forward slashes) to the record when a record exists
// and does not list it yet.
Result<void> TrackExtraFile(const std::string& relative);
// Takes a path that TrackExtraFile listed off the record again, for a file that could not be
// placed after all: whatever is at that path then is not the launcher's.
Result<void> UntrackExtraFile(const std::string& relative);

// True when the record was written for this game folder and lists the path: a file the
// launcher placed there, and so its own to replace.
bool isListedAsPlaced(const std::string& gameRoot, const std::string& relative);

// Creates `folder` (relative to the game folder, forward slashes) with its missing parents,
// 0755. When a record exists for this game folder, the folders it is about to create are listed
// beside the record first, so that the clean-up removes them again once they are empty.
Result<void> createTrackedFolders(const std::string& gameRoot, std::string_view folder);

// The refusal of a file or link in the game folder that the launcher did not place.
std::unexpected<Error> foreignFileError(const std::filesystem::path& path);

// Removes every file the record lists (relative to the record's own game folder), prunes the
// client mod folder, removes the folders the launcher created there once they are empty, and
// removes the record. A file that cannot be removed yet (held open, read-only, immutable) stays
// listed, with the folders created for it, so that the next clean-up tries again and the next
// staging takes it for the launcher's own. True when a record was found and processed. An entry
// that is not a safe relative path (absolute, or climbing out with "..") is logged, never removed.
Result<bool> Cleanup();

// Removes the files an earlier session left staged, also those of a staging that was killed
// midway, unless the game runs (asked of `findGame`, the id of its process or 0). True when a
// record or journal was found and processed. A journal that cannot be read is logged and set
// aside ("staging.json.broken", then ".broken.1", …), and the record's clean-up goes on.
Result<bool> CleanupOrphans(const std::function<std::uint32_t()>& findGame = findGamePID);

// Removes empty folders below Phoenix/Binaries/Win64/Mods/Orvex in two passes, then the folder
// itself when empty. Never touches anything outside it.
void pruneEmptyOrvexDirs(const std::string& gameRoot);

}  // namespace orvex
