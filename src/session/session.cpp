#include "session/session.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/fileops.h"
#include "game/gamefacts.h"
#include "platform/http.h"
#include "base/jsondoc.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "game/spawn.h"
#include "platform/sys.h"
#include "buildinfo.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "staged.json";
constexpr std::string_view kJournalName = "staging.json";

bool equalFoldAscii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool sameGameFolder(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(sys::u8path(a), sys::u8path(b), ec) && !ec;
}

void report(const ProgressFn& progress, int percent, const std::string& text) {
    if (progress) progress(percent, text);
}

// Anything at the path, a dangling link included: a link is never written through.
bool occupied(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Removes each listed file below `root`; a file already gone is no news, any other failure is
// logged and passed over.
void removeListed(const std::string& root, const std::vector<std::string>& files) {
    for (const std::string& rel : files) {
        const fs::path p = gamePath(root, rel);
        std::error_code ec;
        fs::remove(p, ec);
        if (ec && !sys::isNotFound(ec)) logf("cleanup: {}: {}", sys::toUtf8(p), sys::errorText(ec));
    }
}

// ---- the staging journal --------------------------------------------------------------------
// Lists the destinations a staging is about to fill, from just before its first copy until its
// record is written. Every listed dest was free or the launcher's own when it was written (the
// placed-file test runs first), so removing the listed files after a crash removes only what
// the launcher laid down.

struct Journal {
    std::string GameRoot;
    std::vector<std::string> Files;
    // Files of the record being replaced that the new one will not list, in that record's own
    // game folder; removed once the new record is written.
    std::string ReplacedGameRoot;
    std::vector<std::string> ReplacedFiles;
};

Result<fs::path> journalPath() { return TRY(stateDir()) / sys::u8path(kJournalName); }

Result<void> writeJournal(const Journal& journal) {
    const fs::path state = TRY(stateDir());
    TRY(sys::createDirs(state, 0700));
    json::Value v = json::Value::object();
    v["game_root"] = journal.GameRoot;
    v["files"] = json::Value::array();
    for (const auto& f : journal.Files) v["files"].push_back(f);
    v["replaced_game_root"] = journal.ReplacedGameRoot;
    v["replaced_files"] = json::Value::array();
    for (const auto& f : journal.ReplacedFiles) v["replaced_files"].push_back(f);
    TRY(sys::writeFileReplacing(state / sys::u8path(kJournalName), json::write(v, 2), 0600));
    // The journal must be on disk before the first byte lands in the game folder.
    return fileops::syncFolder(state);
}

Result<std::optional<Journal>> readJournal() {
    const fs::path path = TRY(journalPath());
    auto text = sys::readFile(path);
    if (!text) {
        if (text.error().isNotFound()) return std::optional<Journal>();
        return std::unexpected(text.error());
    }
    const json::Value v = TRY(json::parse(*text));
    Journal journal;
    std::optional<std::vector<std::string>> files, replaced;
    TRY(json::decodeObject(v, "journal",
                           {json::text("game_root", journal.GameRoot), json::textList("files", files),
                            json::text("replaced_game_root", journal.ReplacedGameRoot),
                            json::textList("replaced_files", replaced)}));
    journal.Files = files.value_or(std::vector<std::string>{});
    journal.ReplacedFiles = replaced.value_or(std::vector<std::string>{});
    return std::optional<Journal>(std::move(journal));
}

void removeJournal() {
    if (auto path = journalPath()) removeQuietly(*path);
}

// Undoes a staging that never finished: removes the files its journal lists, prunes the client
// mod folder and drops the journal. True when there was a journal.
Result<bool> undoJournal() {
    const std::optional<Journal> journal = TRY(readJournal());
    if (!journal) return false;
    for (const auto& [root, files] : {std::pair(journal->GameRoot, journal->Files),
                                      std::pair(journal->ReplacedGameRoot, journal->ReplacedFiles)}) {
        if (root.empty()) continue;
        removeListed(root, files);
        pruneEmptyOrvexDirs(root);
    }
    removeJournal();
    return true;
}

fs::path partialPath(const fs::path& cache, const std::string& sha256) {
    fs::path p = cache / sys::u8path(sha256);
    p += ".partial";
    return p;
}

// Removes what this call copied, last first, and the destination of a copy that failed midway
// (it was free or the launcher's own, and is now half-written), then drops the journal.
void rollBack(const std::string& gameRoot, const std::vector<std::string>& installed, const std::string* failedDest) {
    if (failedDest) removeQuietly(gamePath(gameRoot, *failedDest));
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) removeQuietly(gamePath(gameRoot, *it));
    removeJournal();
}

}  // namespace

// ---- staging --------------------------------------------------------------------------------

int fetchPercent(std::size_t i, std::size_t n) { return static_cast<int>(10 + (i * 60) / n); }
int installPercent(std::size_t j, std::size_t n) { return static_cast<int>(75 + (j * 20) / n); }

fs::path gamePath(std::string_view gameRoot, std::string_view dest) {
    return sys::joinClean(sys::u8path(gameRoot), dest);
}

Result<void> Stage(const std::string& gameRoot, const ClientManifest& manifest, const ProgressFn& progress,
                   const StageOptions& options) {
    const auto& files = manifest.Files;
    const size_t n = files.size();
    if (n == 0) return fail("Client manifest is empty or unreachable");

    {
        std::error_code ec;
        if (!fs::is_directory(sys::u8path(gameRoot), ec)) return failf("Hogwarts Legacy install not found at {}", gameRoot);
    }
    for (const ClientFile& f : files)
        if (!isSafeRelative(f.Dest)) return failf("Manifest contains unsafe dest: {}", f.Dest);
    // The digest names a file in the cache folder; anything but plain hex could name another path.
    for (const ClientFile& f : files)
        if (!isValidDigest(f.SHA256)) return failf("Manifest contains invalid sha256 for {}", f.Dest);

    if (auto undone = undoJournal(); !undone) logf("stage: interrupted staging not undone: {}", undone.error().message());

    // The earlier record's files count as placed only in the folder it was written for: the same
    // relative path in another game folder may well be the user's own file.
    std::optional<Sidecar> earlier;
    if (auto record = readSidecar(); record) earlier = std::move(*record);
    const bool sameFolder = earlier && sameGameFolder(earlier->GameRoot, gameRoot);
    std::set<std::string> placed;
    if (sameFolder) placed.insert(earlier->Files.begin(), earlier->Files.end());

    for (const ClientFile& f : files) {
        const fs::path target = gamePath(gameRoot, f.Dest);
        if (occupied(target) && !placed.contains(f.Dest))
            return failf(
                "A file already exists at:\n  {}\n\nOrvex will not overwrite files it didn't place. Move it aside and "
                "try again.",
                sys::toUtf8(target));
    }

    const fs::path cache = TRY(cacheDir());
    TRY(sys::createDirs(cache, 0700));

    // What to download: each missing cache entry once. A later entry with the same digest finds
    // the earlier one's download in the cache when its turn comes, as it would one after another.
    constexpr size_t kNoJob = static_cast<size_t>(-1);
    std::vector<DownloadJob> jobs;
    std::vector<size_t> jobOf(n, kNoJob);
    {
        std::set<std::string> planned;
        for (size_t i = 0; i < n; ++i) {
            const ClientFile& f = files[i];
            if (planned.contains(f.SHA256) || occupied(cache / sys::u8path(f.SHA256))) continue;
            planned.insert(f.SHA256);
            jobOf[i] = jobs.size();
            jobs.push_back({f.URL, partialPath(cache, f.SHA256), f.Size});
        }
    }

    // The downloads run ahead; their results are taken, checked and promoted in manifest order,
    // so the reports, the cache and the first failure are those of one download after another.
    DownloadSet downloads(std::move(jobs), options.download, options.http);
    // Stops the downloads and removes the partial files of job k and of every later one: only
    // the failing entry's download had begun, as far as anyone can tell afterwards.
    auto abandon = [&](size_t k, std::unexpected<Error> error) {
        downloads.cancel();
        for (size_t j = k; j < downloads.size(); ++j) removeQuietly(downloads.dest(j));
        return error;
    };
    for (size_t i = 0; i < n; ++i) {
        const ClientFile& f = files[i];
        const int p = fetchPercent(i, n);
        const size_t k = jobOf[i];
        if (k == kNoJob) {
            report(progress, p, "Cached: " + f.Dest);
            continue;
        }
        report(progress, p, "Downloading " + f.Dest + "…");
        const fs::path& partial = downloads.dest(k);
        auto digest = downloads.wait(k);
        if (!digest) return abandon(k, failf("Download failed for {}: {}", f.Dest, digest.error().message()));
        if (f.Size > 0) {
            std::error_code ec;
            const auto size = fs::file_size(partial, ec);
            if (ec || size != static_cast<std::uintmax_t>(f.Size)) return abandon(k, failf("Size mismatch for {}", f.Dest));
        }
        if (!equalFoldAscii(*digest, f.SHA256)) return abandon(k, failf("SHA-256 mismatch for {}", f.Dest));
        if (!sys::renameReplacing(partial, cache / sys::u8path(f.SHA256)))
            return abandon(k, failf("Could not promote cache entry for {}", f.Dest));
    }

    Journal journal{gameRoot, {}, {}, {}};
    for (const ClientFile& f : files) journal.Files.push_back(f.Dest);
    if (earlier) {
        // What the new record will no longer list would otherwise stay in the game folder for good.
        const std::set<std::string> dests(journal.Files.begin(), journal.Files.end());
        journal.ReplacedGameRoot = earlier->GameRoot;
        for (const auto& f : earlier->Files)
            if (!sameFolder || !dests.contains(f)) journal.ReplacedFiles.push_back(f);
    }
    if (auto written = writeJournal(journal); !written) {
        removeJournal();
        return failf("Could not write staged-files record: {}", written.error().message());
    }

    auto gameFolderError = [](const Error& e) {
        return failf("Could not write to the game folder ({}).\n\nTry running Orvex as Administrator.", e.message());
    };
    std::vector<std::string> installed;
    installed.reserve(n);
    // The record may name the files only once they, and the folder entries that lead to them
    // (up to the game folder), are on stable storage: flushed all at once after the last copy.
    fileops::FlushSet toFlush;
    std::set<fs::path> placedFolders;
    const fs::path root = gamePath(gameRoot, "");
    for (size_t j = 0; j < n; ++j) {
        const ClientFile& f = files[j];
        report(progress, installPercent(j, n), "Installing " + f.Dest);
        const fs::path target = gamePath(gameRoot, f.Dest);
        auto placedOne = [&]() -> Result<void> {
            TRY(sys::createDirs(target.parent_path(), 0755));
            return copyFile(cache / sys::u8path(f.SHA256), target, Flush::Later);
        }();
        if (!placedOne) {
            rollBack(gameRoot, installed, &f.Dest);
            return gameFolderError(placedOne.error());
        }
        installed.push_back(f.Dest);
        toFlush.add(target);
        for (fs::path folder = target.parent_path(); placedFolders.insert(folder).second; folder = folder.parent_path()) {
            toFlush.add(folder);
            if (folder == root || folder == folder.parent_path()) break;
        }
    }
    if (auto flushed = toFlush.flush(); !flushed) {
        rollBack(gameRoot, installed, nullptr);
        return gameFolderError(flushed.error());
    }

    Sidecar record;
    record.Schema = 1;
    record.ManifestVersion = manifest.Version;
    record.StagedAt = sys::rfc3339Utc(std::chrono::system_clock::now());
    record.GameRoot = gameRoot;
    record.Files = installed;
    if (auto written = writeSidecar(record); !written) {
        rollBack(gameRoot, installed, nullptr);
        return failf("Could not write staged-files record: {}", written.error().message());
    }
    if (!journal.ReplacedFiles.empty()) {
        removeListed(journal.ReplacedGameRoot, journal.ReplacedFiles);
        pruneEmptyOrvexDirs(journal.ReplacedGameRoot);
    }
    removeJournal();

    report(progress, 100, "Ready.");
    return {};
}

// ---- staged-files record --------------------------------------------------------------------

Result<fs::path> sidecarPath() { return TRY(stateDir()) / sys::u8path(kRecordName); }

std::string encodeSidecar(const Sidecar& record) {
    json::Value v = json::Value::object();
    v["schema"] = record.Schema;
    v["manifest_version"] = record.ManifestVersion;
    v["staged_at"] = record.StagedAt;
    v["game_root"] = record.GameRoot;
    v["files"] = json::Value::array();
    for (const auto& f : record.Files) v["files"].push_back(f);
    return json::write(v, 2);
}

Result<Sidecar> decodeSidecar(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Sidecar record;
    std::optional<std::vector<std::string>> files;
    TRY(json::decodeObject(v, "sidecar",
                           {json::integer("schema", record.Schema), json::text("manifest_version", record.ManifestVersion),
                            json::text("staged_at", record.StagedAt), json::text("game_root", record.GameRoot),
                            json::textList("files", files)}));
    record.Files = files.value_or(std::vector<std::string>{});
    return record;
}

Result<std::optional<Sidecar>> readSidecar() {
    const fs::path path = TRY(sidecarPath());
    auto text = sys::readFile(path);
    if (!text) {
        if (text.error().isNotFound()) return std::optional<Sidecar>();
        return std::unexpected(text.error());
    }
    return std::optional<Sidecar>(TRY(decodeSidecar(*text)));
}

Result<void> writeSidecar(const Sidecar& record) {
    const fs::path state = TRY(stateDir());
    TRY(sys::createDirs(state, 0700));
    TRY(sys::writeFileReplacing(state / sys::u8path(kRecordName), encodeSidecar(record), 0600));
    // Staging drops its journal once the record is written; make the rename durable first.
    logIfErr("staged-files record", fileops::syncFolder(state));
    return {};
}

Result<void> TrackExtraFile(const std::string& relative) {
    std::optional<Sidecar> record = TRY(readSidecar());
    if (!record) return {};
    if (std::ranges::find(record->Files, relative) != record->Files.end()) return {};
    record->Files.push_back(relative);
    return writeSidecar(*record);
}

Result<bool> Cleanup() {
    const std::optional<Sidecar> record = TRY(readSidecar());
    if (!record) return false;
    removeListed(record->GameRoot, record->Files);
    pruneEmptyOrvexDirs(record->GameRoot);
    if (auto path = sidecarPath()) removeQuietly(*path);
    return true;
}

Result<bool> CleanupOrphans() {
    const fs::path record = TRY(sidecarPath());
    const fs::path journal = TRY(journalPath());
    const bool hasRecord = occupied(record), hasJournal = occupied(journal);
    if (!hasRecord && !hasJournal) return false;
    if (findGamePID() != 0) return false;
    bool processed = false;
    if (hasJournal) processed = TRY(undoJournal());
    if (hasRecord) processed = TRY(Cleanup()) || processed;
    return processed;
}

namespace {

// One pass: a folder is listed before it is visited; an empty one (not the root) goes, the
// others are descended into in lexical order.
void pruneVisit(const fs::path& folder, bool isRoot) {
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return;
    if (children.empty()) {
        if (!isRoot) fs::remove(folder, ec);
        return;
    }
    std::ranges::sort(children);
    for (const fs::path& child : children) {
        const auto st = fs::symlink_status(child, ec);
        if (!ec && st.type() == fs::file_type::directory) pruneVisit(child, false);
    }
}

}  // namespace

void pruneEmptyOrvexDirs(const std::string& gameRoot) {
    const fs::path root = gamePath(gameRoot, game::clientModRelativeFolder);
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() != fs::file_type::directory || ec) return;
    pruneVisit(root, true);
    pruneVisit(root, true);
    if (fs::directory_iterator(root, ec) == fs::directory_iterator() && !ec) fs::remove(root, ec);
}

}  // namespace orvex
