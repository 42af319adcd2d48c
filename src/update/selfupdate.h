// The update check, version comparison and the self-update swap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsondoc.h"
#include "content/manifest.h"
#include "base/progress.h"

namespace orvex {

// Removes the executable an earlier self-update moved aside ("<exe>.old"); ignores every error.
void cleanupOldUpdate();

// ---- the update check -----------------------------------------------------------------------

// A version text read as major, minor and patch.
struct Semver {
    std::int64_t Major = 0;
    std::int64_t Minor = 0;
    std::int64_t Patch = 0;
    bool operator==(const Semver&) const = default;
};

// Reads a version text; never fails. One leading "v", then one "V", is dropped; the text splits
// at the first two dots; in each piece only what stands before "-" counts, read as an optional
// "+" and decimal digits (anything else reads as 0, a number too large as the largest int64).
Semver parseSemver(std::string_view text);

// Whether version text `a` is newer than `b`; suffixes after "-" never count.
bool semverNewer(std::string_view a, std::string_view b);

// What the content service offers this launcher on a channel.
struct UpdateInfo {
    bool Available = false;  // an executable newer than launcherVersion is on offer
    bool Mandatory = false;  // the oldest supported version is newer than launcherVersion
    std::string Version;
    std::string URL;
    std::string SHA256;      // lower-case hexadecimal
    std::int64_t Size = 0;   // 0 or less: the manifest gives none
    std::string Notes;
    // False where the launcher cannot replace itself (its folder is not writable, as for the
    // package's /usr/bin): the system's package manager updates it.
    bool SelfUpdate = true;
};

// The JSON form the page receives: the field names as keys, all eight always present.
json::Value toJson(const UpdateInfo& info);

// The decision of the update check for a fetched launcher manifest.
UpdateInfo updateInfoFrom(const LauncherManifest& manifest);

// Fetches the launcher manifest of `channel` and says what it offers. A fetch failure comes back
// unchanged; a manifest without "exe" or "version" is no error and offers nothing.
Result<UpdateInfo> CheckForUpdate(const std::string& channel, const ContentService& service = {});

// ---- applying an update ---------------------------------------------------------------------

// Whether a new file can be made in the folder of `exe` (a probe file, made and removed again):
// what a self-update needs first.
bool canReplaceItself(const std::filesystem::path& exe);

// Downloads the executable that `info` offers to "<exe>.new" beside the running one, checks its
// length (when `Size` is positive) and SHA-256, and schedules the swap. Reports 5, 80, 95 and
// 100 through `progress` (which may be empty). A refused download is removed; a failed one is
// left as the download left it.
Result<void> ApplyUpdate(const std::optional<UpdateInfo>& info, const ProgressFn& progress);

// Writes the swap script beside `exePath` and starts it detached. The script waits until this
// process has exited, keeps `exePath` aside as "<exe>.old", puts `newPath` in its place and
// starts it with "--post-update <version>", then deletes itself. When a step fails the old build
// keeps (or gets back) its name and starts as it was, without "--post-update".
Result<void> scheduleSwap(const std::filesystem::path& exePath, const std::filesystem::path& newPath,
                          std::string_view version);

// The Windows swap script "orvex_update.bat" for the executable `exe`, its download `newExe`
// (both full Windows paths, UTF-8) and the process id to wait for. "%" in a path is doubled so
// that cmd reads it literally. Each rename is checked: when the first fails the old build starts
// as it was; when the second fails the first is undone, then the same.
std::string composeSwapBat(std::string_view exe, std::string_view newExe, std::uint32_t pid,
                           std::string_view version);

// The Linux swap script "orvex_update.sh": the same for sh, every path single-quoted. The old
// build is kept aside by a hard link (or a copy), then the new one takes the name in one rename,
// so the name always holds a launcher. When the swap cannot be made it starts the old build as it was (without "--post-update"), removes
// the download and appends a line saying why to `logFile` (the launcher's log; empty: none).
std::string composeSwapSh(std::string_view exe, std::string_view newExe, std::uint32_t pid, std::string_view version,
                          std::string_view logFile);

// ---- per-OS halves (selfupdate_linux.cpp, selfupdate_windows.cpp) ----

// "orvex_update.bat" on Windows, "orvex_update.sh" on Linux.
std::string_view swapScriptName();

// The platform's script for the swap (composeSwapBat or composeSwapSh), as the bytes to write.
Result<std::string> swapScriptBytes(const std::filesystem::path& exe, const std::filesystem::path& newExe,
                                    std::uint32_t pid, std::string_view version);

// Permission bits for the script file.
unsigned swapScriptPermissions();

// Makes the downloaded executable runnable once it has its final name (Linux: mode 0755).
Result<void> makeExecutable(const std::filesystem::path& path);

// Starts the interpreter on `script` in `folder` without waiting for it, so that it outlives
// this process. Returns the interpreter's process id.
Result<std::uint32_t> startSwapScript(const std::filesystem::path& script, const std::filesystem::path& folder);

}  // namespace orvex
