#include "selfupdate.h"

#include <filesystem>
#include <limits>

#include "sys.h"
#include "version.h"

namespace orvex {

void cleanupOldUpdate() {
    auto exe = sys::executablePath();
    if (!exe) return;
    std::filesystem::path old = *exe;
    old += ".old";
    std::error_code ignored;
    std::filesystem::remove(old, ignored);
}

// ---- the update check -----------------------------------------------------------------------

namespace {

// One piece of a version text: what stands before its first "-", read as an optional "+" and
// decimal digits; anything else is 0, and a number beyond int64 is the largest int64.
std::int64_t semverMember(std::string_view piece) {
    piece = piece.substr(0, piece.find('-'));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        if (value > (largest - digit) / 10) value = largest;  // stays saturated; later digits still checked
        else value = value * 10 + digit;
    }
    return value;
}

}  // namespace

Semver parseSemver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (text.starts_with('V')) text.remove_prefix(1);
    std::string_view pieces[3];
    int count = 0;
    while (count < 2) {
        const size_t dot = text.find('.');
        if (dot == std::string_view::npos) break;
        pieces[count++] = text.substr(0, dot);
        text.remove_prefix(dot + 1);
    }
    pieces[count++] = text;
    Semver v;
    v.Major = semverMember(pieces[0]);
    if (count > 1) v.Minor = semverMember(pieces[1]);
    if (count > 2) v.Patch = semverMember(pieces[2]);
    return v;
}

bool semverNewer(std::string_view a, std::string_view b) {
    const Semver x = parseSemver(a), y = parseSemver(b);
    if (x.Major != y.Major) return x.Major > y.Major;
    if (x.Minor != y.Minor) return x.Minor > y.Minor;
    return x.Patch > y.Patch;
}

json::Value toJson(const UpdateInfo& info) {
    json::Value v = json::Value::object();
    v["Available"] = info.Available;
    v["Mandatory"] = info.Mandatory;
    v["Version"] = info.Version;
    v["URL"] = info.URL;
    v["SHA256"] = info.SHA256;
    v["Size"] = info.Size;
    v["Notes"] = info.Notes;
    return v;
}

UpdateInfo updateInfoFrom(const LauncherManifest& manifest) {
    UpdateInfo info;
    info.Version = manifest.Version;
    info.Notes = manifest.Notes;
    if (!manifest.Exe || manifest.Version.empty()) return info;
    info.URL = manifest.Exe->URL;
    info.SHA256 = asciiLower(manifest.Exe->SHA256);
    info.Size = manifest.Exe->Size;
    info.Available = semverNewer(manifest.Version, launcherVersion);
    if (!manifest.MinSupported.empty()) info.Mandatory = semverNewer(manifest.MinSupported, launcherVersion);
    return info;
}

Result<UpdateInfo> CheckForUpdate(const std::string& channel, const ContentService& service) {
    const LauncherManifest manifest = TRY(FetchLauncherManifest(channel, service));
    return updateInfoFrom(manifest);
}

}  // namespace orvex
