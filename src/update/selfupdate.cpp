#include "update/selfupdate.h"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/log.h"
#include "content/download.h"
#include "platform/sys.h"
#include "buildinfo.h"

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
    v["SelfUpdate"] = info.SelfUpdate;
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

// ---- applying an update ---------------------------------------------------------------------

namespace {

void report(const ProgressFn& progress, int percent, const std::string& status) {
    if (progress) progress({percent, status});
}

// A refused download must not be mistaken for a good one later; its removal is best effort.
void removeRefused(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

bool canReplaceItself(const std::filesystem::path& exe) {
    std::filesystem::path probe = exe.parent_path() / sys::u8path(fmt::format(".orvex-update-check-{}", sys::processId()));
    auto file = sys::OutFile::open(probe, 0600);
    if (!file) return false;
    file->close();
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return true;
}

Result<void> ApplyUpdate(const std::optional<UpdateInfo>& info, const ProgressFn& progress) {
    if (!info || info->URL.empty() || info->SHA256.empty()) return fail("update manifest missing required fields");
    const std::filesystem::path exe = TRY(sys::executablePath());
    std::filesystem::path newExe = exe;
    newExe += ".new";

    report(progress, 5, "Downloading launcher…");
    // The digest is taken as the bytes stream to disk, so the file is not read a second time.
    auto digest = downloadHashed(info->URL, newExe);
    if (!digest) return wrapf("download failed", std::move(digest).error());

    if (info->Size > 0) {
        std::error_code ec;
        const std::uintmax_t length = std::filesystem::file_size(newExe, ec);
        if (ec || length != static_cast<std::uintmax_t>(info->Size)) {
            removeRefused(newExe);
            return fail("size mismatch — refused");
        }
    }

    // Only the SHA-256 digest is compared; the step keeps the wording the page has always shown.
    report(progress, 80, "Verifying signature…");
    if (!equalsIgnoringAsciiCase(*digest, info->SHA256)) {
        removeRefused(newExe);
        return fail("SHA-256 mismatch — refused");
    }

    report(progress, 95, "Scheduling swap…");
    TRY(scheduleSwap(exe, newExe, launcherVersion));
    report(progress, 100, "Update staged. Restart to apply.");
    return {};
}

// ---- the swap script ------------------------------------------------------------------------

namespace {

// In a batch file cmd expands "%…%" even inside double quotes; "%%" is a literal "%".
std::string batchLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The file name of a Windows path (after its last "\" or "/").
std::string_view windowsBaseName(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One word for sh: single-quoted, with each "'" written as '\''.
std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

std::string composeSwapBat(std::string_view exe, std::string_view newExe, std::uint32_t pid,
                           std::string_view version) {
    const std::string e = batchLiteral(exe);
    const std::string b = batchLiteral(windowsBaseName(exe));
    const std::string n = batchLiteral(newExe);
    const std::string v = batchLiteral(version);
    // The wait loop's lines are joined by LF alone; every other line ends in CR LF.
    const std::string lines[] = {
        "@echo off",
        "setlocal",
        fmt::format(":wait\ntasklist /FI \"PID eq {0}\" 2>NUL | find /I \"{0}\" >NUL\nif not errorlevel 1 (\n"
                    "  timeout /t 1 /nobreak >nul\n  goto wait\n)",
                    pid),
        fmt::format("if exist \"{0}.old\" del \"{0}.old\"", e),
        // Each step is checked by what it leaves: a rename that failed (a file in use, an
        // antivirus scanning the download) has left the names as they were.
        fmt::format("ren \"{}\" \"{}.old\"", e, b),
        fmt::format("if not exist \"{}.old\" goto keep", e),
        fmt::format("ren \"{}\" \"{}\"", n, b),
        fmt::format("if not exist \"{}\" goto undo", e),
        fmt::format("start \"\" \"{}\" --post-update {}", e, v),
        "goto done",
        // The download could not take the name: the old build gets it back and starts as it was.
        ":undo",
        fmt::format("ren \"{}.old\" \"{}\"", e, b),
        ":keep",
        fmt::format("start \"\" \"{}\"", e),
        ":done",
        "del \"%~f0\"",
    };
    std::string script;
    for (const std::string& line : lines) script += line + "\r\n";
    return script;
}

std::string composeSwapSh(std::string_view exe, std::string_view newExe, std::uint32_t pid, std::string_view version,
                          std::string_view logFile) {
    return fmt::format(
        "#!/bin/sh\n"
        "# Swaps in the downloaded launcher once the running one (pid {pid}) has exited.\n"
        "exe={exe}\n"
        "new={new}\n"
        "old={old}\n"
        "log={log}\n"
        "alive() {{\n"
        "  [ -r {stat} ] || return 1\n"
        "  read -r line < {stat} || return 1\n"
        "  # The state letter follows the parenthesised name; a zombie has exited already.\n"
        "  state=${{line##*) }}\n"
        "  case $state in Z*|X*) return 1 ;; esac\n"
        "  return 0\n"
        "}}\n"
        "# A line in the launcher's own log, in its format, for a swap that did not happen.\n"
        "note() {{\n"
        "  [ -n \"$log\" ] || return 0\n"
        "  printf '%s %s\\n' \"$(date '+%Y/%m/%d %H:%M:%S.%6N')\" \"$1\" >> \"$log\" 2>/dev/null\n"
        "}}\n"
        "while alive; do sleep 1; done\n"
        "# A second script for the same download finds it gone and leaves the swap done alone.\n"
        "if [ -e \"$new\" ]; then\n"
        "  rm -f -- \"$old\"\n"
        "  # The old build is kept aside under a second name (a hard link, else a copy) while it keeps\n"
        "  # its own; then one rename puts the new build under the name, so at no moment is there none.\n"
        "  if why=$(ln -T -- \"$exe\" \"$old\" 2>&1) || why=$(cp -pT -- \"$exe\" \"$old\" 2>&1); then\n"
        "    if why=$(mv -fT -- \"$new\" \"$exe\" 2>&1); then\n"
        "      rm -f -- \"$0\"\n"
        "      exec \"$exe\" --post-update {version} </dev/null >/dev/null 2>&1\n"
        "    fi\n"
        "    reason=\"could not move $new into place ($why)\"\n"
        "    rm -f -- \"$old\"\n"
        "  else\n"
        "    reason=\"could not keep $exe aside ($why)\"\n"
        "  fi\n"
        "  # Nothing reuses a download (an update fetches it anew) and the old build offers the\n"
        "  # update again at its next check: a download that cannot be put in place only takes room.\n"
        "  rm -f -- \"$new\"\n"
        "  if [ -e \"$new\" ]; then left=kept; else left=removed; fi\n"
        "  note \"self-update: swap failed: $reason; started it again without the update, $new $left\"\n"
        "  rm -f -- \"$0\"\n"
        "  exec \"$exe\" </dev/null >/dev/null 2>&1\n"
        "fi\n"
        "rm -f -- \"$0\"\n",
        fmt::arg("pid", pid), fmt::arg("stat", shellQuote(fmt::format("/proc/{}/stat", pid))),
        fmt::arg("exe", shellQuote(exe)), fmt::arg("new", shellQuote(newExe)),
        fmt::arg("old", shellQuote(std::string(exe) + ".old")), fmt::arg("log", shellQuote(logFile)),
        fmt::arg("version", shellQuote(version)));
}

Result<void> scheduleSwap(const std::filesystem::path& exePath, const std::filesystem::path& newPath,
                          std::string_view version) {
    const std::uint32_t pid = sys::processId();
    const std::filesystem::path folder = exePath.parent_path();
    const std::filesystem::path script = folder / sys::u8path(swapScriptName());
    TRY(makeExecutable(newPath));
    const std::string bytes = TRY(swapScriptBytes(exePath, newPath, pid, version));
    if (auto written = sys::writeFileReplacing(script, bytes, swapScriptPermissions()); !written) {
        std::filesystem::path tmp = script;
        tmp += ".tmp";
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return std::unexpected(written.error());
    }
    const std::uint32_t interpreter = TRY(startSwapScript(script, folder));
    logf("self-update: swap script launched (pid {}) at {}", interpreter, sys::toUtf8(script));
    return {};
}

}  // namespace orvex
