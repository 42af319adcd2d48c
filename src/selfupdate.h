// The update check, version comparison and the self-update swap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "jsondoc.h"
#include "manifest.h"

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
};

// The JSON form the page receives: the field names as keys, all seven always present.
json::Value toJson(const UpdateInfo& info);

// The decision of the update check for a fetched launcher manifest.
UpdateInfo updateInfoFrom(const LauncherManifest& manifest);

// Fetches the launcher manifest of `channel` and says what it offers. A fetch failure comes back
// unchanged; a manifest without "exe" or "version" is no error and offers nothing.
Result<UpdateInfo> CheckForUpdate(const std::string& channel, const ContentService& service = {});

}  // namespace orvex
