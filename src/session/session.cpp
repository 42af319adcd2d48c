#include "session/session.h"

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/fileops.h"
#include "game/gamefacts.h"
#include "platform/http.h"
#include "base/jsondoc.h"
#include "base/text.h"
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
constexpr const char* kStopped = "Staging stopped";
constexpr std::string_view kFoldersName = "staged-folders.json";
constexpr std::chrono::milliseconds kTransferEvery{250};

bool sameGameFolder(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(sys::u8path(a), sys::u8path(b), ec) && !ec;
}

void report(const ProgressFn& progress, int percent, const std::string& text) {
    if (progress) progress({percent, text});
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

// Removes each listed file below `root` and returns the entries it could not remove yet: a file
// that another program holds open, or that is read-only or immutable, is still the launcher's,
// and stays listed for a later clean-up. A file already gone is no news; an entry where a folder
// now stands is logged and let go, as that folder is not what the launcher placed. The lists come
// back from disk at every start, so an entry that a damaged or tampered file made absolute or
// climbing out of the folder is never followed.
std::vector<std::string> removeListed(const std::string& root, const std::vector<std::string>& files) {
    std::vector<std::string> kept;
    for (const std::string& rel : files) {
        if (!isSafeRelative(rel)) {
            logf("cleanup: {}: unsafe path in record", rel);
            continue;
        }
        const fs::path p = gamePath(root, rel);
        std::error_code ec;
        fs::remove(p, ec);
        if (!ec || sys::isNotFound(ec)) continue;
        logf("cleanup: {}: {}", sys::toUtf8(p), sys::errorText(ec));
        std::error_code statEc;
        if (fs::symlink_status(p, statEc).type() != fs::file_type::directory &&
            std::ranges::find(kept, rel) == kept.end())
            kept.push_back(rel);
    }
    return kept;
}

// ---- folders the launcher created -----------------------------------------------------------

// "a", "a/b", "a/b/c" for the folder "a/b/c": each folder that must exist for it, outermost first.
std::vector<std::string> folderChain(std::string_view folder) {
    std::vector<std::string> chain;
    for (size_t slash = folder.find('/'); !folder.empty(); slash = folder.find('/', slash + 1)) {
        chain.emplace_back(folder.substr(0, slash));
        if (slash == std::string_view::npos) break;
    }
    return chain;
}

std::string_view parentOf(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The folders below the game folder that are missing now and that placing `dests` creates.
std::vector<std::string> missingFolders(const std::string& gameRoot, const std::vector<std::string>& dests) {
    std::set<std::string> seen;
    std::vector<std::string> missing;
    for (const std::string& dest : dests)
        for (std::string& folder : folderChain(parentOf(dest)))
            if (seen.insert(folder).second && !occupied(gamePath(gameRoot, folder))) missing.push_back(std::move(folder));
    return missing;
}

std::vector<std::string> merged(std::vector<std::string> a, const std::vector<std::string>& b) {
    for (const std::string& f : b)
        if (std::ranges::find(a, f) == a.end()) a.push_back(f);
    return a;
}

// Removes each listed folder that is empty, innermost first, and returns those still there (in
// use, or not removable yet). A folder gone, or replaced by a file or link, is let go.
std::vector<std::string> removeEmptyFolders(const std::string& root, std::vector<std::string> folders) {
    // A folder's path is a prefix of its subfolders' paths, so reverse order visits them first.
    std::ranges::sort(folders, std::greater<>());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<std::string> left;
    for (const std::string& rel : folders) {
        if (!isSafeRelative(rel)) {
            logf("cleanup: {}: unsafe path in record", rel);
            continue;
        }
        const fs::path p = gamePath(root, rel);
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::directory || ec) continue;
        if (!fs::remove(p, ec) || ec) left.push_back(rel);
    }
    std::ranges::reverse(left);
    return left;
}

// ---- folder paths in records ----------------------------------------------------------------
// JSON holds UTF-8 text, but a Linux folder name is bytes and may be anything. Such a path is
// written as text with U+FFFD for the stray bytes (for people), and once more under the same key
// with "_bytes" appended, percent-encoded, which reads back to the very same folder. Paths that
// are UTF-8 (every Windows path among them) are written as ever, without the second key.

Result<std::string> percentDecoded(std::string_view text, std::string_view path) {
    auto bytes = percentDecode(text);
    if (!bytes) return failf("json: cannot decode {} (percent-encoded bytes expected)", path);
    return std::move(*bytes);
}

// The "_bytes" twin of a folder member, listed after the documented keys so a record whose
// paths are UTF-8 reads exactly as it always has. It is read after the whole record, so it
// names the folder whichever order the keys come in.
template <class T>
json::Member<T> folderBytes(std::string_view bytesKey, std::string T::*folder) {
    return {bytesKey,
            [bytesKey, folder](T& record) -> typename json::Member<T>::Bound {
                auto bytes = std::make_shared<std::string>();
                auto path = std::make_shared<std::string>();
                return {{bytesKey, [bytes, path](const json::Value& v, std::string_view at) -> Result<void> {
                             TRY(json::text("", *bytes).decode(v, at));
                             *path = at;
                             return {};
                         }},
                        [bytes, path, &record, folder]() -> Result<void> {
                            if (!bytes->empty()) record.*folder = TRY(percentDecoded(*bytes, *path));
                            return {};
                        }};
            },
            [bytesKey, folder](const T& record, json::Value& out) {
                if (!isValidUtf8(record.*folder)) out[std::string(bytesKey)] = percentEncode(record.*folder);
            }};
}

const json::Table<Sidecar> sidecarTable{
    json::integer("schema", &Sidecar::Schema),
    json::text("manifest_version", &Sidecar::ManifestVersion),
    json::text("staged_at", &Sidecar::StagedAt),
    json::text("game_root", &Sidecar::GameRoot),
    json::textList("files", &Sidecar::Files),
    folderBytes("game_root_bytes", &Sidecar::GameRoot),
};

const json::Table<Journal> journalTable{
    json::text("game_root", &Journal::GameRoot),
    json::textList("files", &Journal::Files),
    json::text("replaced_game_root", &Journal::ReplacedGameRoot),
    json::textList("replaced_files", &Journal::ReplacedFiles),
    json::textList("folders", &Journal::Folders),
    json::textList("replaced_folders", &Journal::ReplacedFolders),
    folderBytes("game_root_bytes", &Journal::GameRoot),
    folderBytes("replaced_game_root_bytes", &Journal::ReplacedGameRoot),
};

const json::Table<StagedFolders> stagedFoldersTable{
    json::text("game_root", &StagedFolders::GameRoot),
    json::textList("folders", &StagedFolders::Folders),
    folderBytes("game_root_bytes", &StagedFolders::GameRoot),
};

// ---- the staging journal --------------------------------------------------------------------
// Every dest the journal lists was free or the launcher's own when it was written (the
// placed-file test runs first), so removing the listed files after a crash removes only what
// the launcher laid down.

Result<fs::path> journalPath() { return TRY(stateDir()) / sys::u8path(kJournalName); }

Result<void> writeJournal(const Journal& journal) {
    const fs::path state = TRY(stateDir());
    TRY(sys::createDirs(state, 0700));
    TRY(sys::writeFileReplacing(state / sys::u8path(kJournalName), encodeJournal(journal), 0600));
    // The journal must be on disk before the first byte lands in the game folder.
    return fileops::syncFolder(state);
}

Result<std::optional<Journal>> readJournal(const fs::path& path) {
    auto text = sys::readFile(path);
    if (!text) {
        if (text.error().isNotFound()) return std::optional<Journal>();
        return std::unexpected(text.error());
    }
    return std::optional<Journal>(TRY(decodeJournal(*text)));
}

void removeJournal() {
    if (auto path = journalPath()) removeQuietly(*path);
}

// A journal that cannot be read or decoded tells nothing about what it listed. It is moved aside,
// kept for a look, so that it holds up neither the record's clean-up at every later start nor a
// staging, whose own journal would otherwise write over it.
void setJournalAside(const fs::path& path, const Error& why) {
    const std::string what = sys::toUtf8(path) + ": " + why.message();
    for (int n = 0; n < 1000; ++n) {
        fs::path aside = path;
        aside += n == 0 ? std::string(".broken") : ".broken." + std::to_string(n);
        if (occupied(aside)) continue;
        if (auto moved = sys::renameReplacing(path, aside); !moved)
            logf("cleanup: {}; could not set it aside: {}", what, moved.error().message());
        else
            logf("cleanup: {}; set aside as {}", what, sys::toUtf8(aside));
        return;
    }
    logf("cleanup: {}; left in place, no name free to set it aside", what);
}

// ---- the list of created folders, beside the record ------------------------------------------

Result<fs::path> stagedFoldersPath() { return TRY(stateDir()) / sys::u8path(kFoldersName); }

void removeStagedFolders() {
    if (auto path = stagedFoldersPath()) removeQuietly(*path);
}

// An empty list is no file at all.
Result<void> writeStagedFolders(const StagedFolders& folders) {
    if (folders.Folders.empty()) {
        removeStagedFolders();
        return {};
    }
    const fs::path state = TRY(stateDir());
    TRY(sys::createDirs(state, 0700));
    return sys::writeFileReplacing(state / sys::u8path(kFoldersName), encodeStagedFolders(folders), 0600);
}

// The folders the launcher created in the game folder of a record: empty when the list names
// another folder (left by an older record) or cannot be read, which is logged. Either way nothing
// is lost but tidiness: a folder not listed is never removed.
std::vector<std::string> createdFoldersIn(const std::string& gameRoot) {
    const auto path = stagedFoldersPath();
    if (!path) return {};
    auto text = sys::readFile(*path);
    if (!text) {
        if (!text.error().isNotFound()) logf("cleanup: {}", text.error().message());
        return {};
    }
    auto folders = decodeStagedFolders(*text);
    if (!folders) {
        logf("cleanup: {}: {}", sys::toUtf8(*path), folders.error().message());
        return {};
    }
    return sameGameFolder(folders->GameRoot, gameRoot) ? folders->Folders : std::vector<std::string>{};
}

// Files (and the folders made for them) that a removal could not take yet stay listed, so that a
// later clean-up tries again and a later staging takes them for the launcher's own. The record
// has one game folder: with a record for another one in place, they can only be logged.
void keepListed(const std::string& root, const std::vector<std::string>& files, const std::vector<std::string>& folders) {
    if (files.empty()) return;
    auto read = readSidecar();
    if (!read) {
        logf("cleanup: files left in {} not kept in the record: {}", root, read.error().message());
        return;
    }
    std::optional<Sidecar> record = std::move(*read);
    if (!record) {
        record = Sidecar{1, "", sys::rfc3339Utc(std::chrono::system_clock::now()), root, {}};
    } else if (!sameGameFolder(record->GameRoot, root)) {
        for (const std::string& f : files)
            logf("cleanup: {}: not removed, and the record lists another game folder", sys::toUtf8(gamePath(root, f)));
        return;
    }
    const std::vector<std::string> listedFolders = createdFoldersIn(record->GameRoot);
    record->Files = merged(std::move(record->Files), files);
    if (auto written = writeSidecar(*record); !written) {
        logf("cleanup: files left in {} not kept in the record: {}", root, written.error().message());
        return;
    }
    logIfErr("staged folders", writeStagedFolders({record->GameRoot, merged(listedFolders, folders)}));
}

// Undoes a staging that never finished: removes the files its journal lists, prunes the client
// mod folder, removes the folders it created once empty, and drops the journal. What cannot be
// removed yet goes into the record. True when there was a journal to undo.
Result<bool> undoJournal() {
    const fs::path path = TRY(journalPath());
    auto read = readJournal(path);
    if (!read) {
        setJournalAside(path, read.error());
        return false;
    }
    const std::optional<Journal>& journal = *read;
    if (!journal) return false;
    for (const auto& [root, files, folders] :
         {std::tuple(journal->GameRoot, journal->Files, journal->Folders),
          std::tuple(journal->ReplacedGameRoot, journal->ReplacedFiles, journal->ReplacedFolders)}) {
        if (root.empty()) continue;
        const std::vector<std::string> kept = removeListed(root, files);
        pruneEmptyOrvexDirs(root);
        keepListed(root, kept, removeEmptyFolders(root, folders));
    }
    removeJournal();
    return true;
}

// A partial file outlives its download only when the line cut it (or the launcher was killed
// while it ran), so that the next staging can continue it. One staging runs at a time: any found
// when a staging starts whose entry this manifest does not need would otherwise stay for good.
void removeStalePartials(const fs::path& cache, const std::vector<ClientFile>& files) {
    std::set<std::string> needed;
    for (const ClientFile& f : files) needed.insert(f.SHA256 + ".partial");
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".partial" && !needed.contains(sys::toUtf8(it->path().filename())))
            stale.push_back(it->path());
    for (const fs::path& p : stale) removeQuietly(p);
}

fs::path partialPath(const fs::path& cache, const std::string& sha256) {
    fs::path p = cache / sys::u8path(sha256);
    p += ".partial";
    return p;
}

// Removes what this call copied, last first, and the destination of a copy that failed midway
// (it was free or the launcher's own, and is now half-written), then the folders this call
// created once they are empty, then drops the journal.
void rollBack(const std::string& gameRoot, const std::vector<std::string>& installed, const std::string* failedDest,
              const std::vector<std::string>& createdFolders) {
    if (failedDest) removeQuietly(gamePath(gameRoot, *failedDest));
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) removeQuietly(gamePath(gameRoot, *it));
    removeEmptyFolders(gameRoot, createdFolders);
    removeJournal();
}

}  // namespace

// ---- staging --------------------------------------------------------------------------------

int fetchPercent(std::size_t i, std::size_t n) { return static_cast<int>(10 + (i * 60) / n); }
int installPercent(std::size_t j, std::size_t n) { return static_cast<int>(75 + (j * 20) / n); }

fs::path gamePath(std::string_view gameRoot, std::string_view dest) {
    return sys::joinClean(sys::u8path(gameRoot), dest);
}

namespace {

// The manifest's refusals, in the order in which they are reported. Pure.
Result<void> checkManifest(const std::string& gameRoot, const ClientManifest& manifest, bool gameFolderExists) {
    if (manifest.Files.empty()) return fail("Client manifest is empty or unreachable");
    if (!gameFolderExists) return failf("Hogwarts Legacy install not found at {}", gameRoot);
    for (const ClientFile& f : manifest.Files)
        if (!isSafeRelative(f.Dest)) return failf("Manifest contains unsafe dest: {}", f.Dest);
    // The digest names a file in the cache folder; anything but plain hex could name another path.
    for (const ClientFile& f : manifest.Files)
        if (!isValidDigest(f.SHA256)) return failf("Manifest contains invalid sha256 for {}", f.Dest);
    return {};
}

// What a staging will lay down, decided before anything is touched: it refuses a file in the way
// that the launcher did not place, and lists for the journal the manifest's dests and the files
// that only the record being replaced lists. Pure: what it needs from the disk comes as values.
//   earlier        the record in place, when it could be read
//   earlierHere    whether that record was written for this game folder
//   occupiedDests  the dests whose game path holds anything
Result<Journal> planStage(const std::string& gameRoot, const ClientManifest& manifest,
                          const std::optional<Sidecar>& earlier, bool earlierHere,
                          const std::set<std::string>& occupiedDests) {
    // The earlier record's files count as placed only in the folder it was written for: the same
    // relative path in another game folder may well be the user's own file.
    std::set<std::string> placed;
    if (earlierHere) placed.insert(earlier->Files.begin(), earlier->Files.end());
    for (const ClientFile& f : manifest.Files)
        if (occupiedDests.contains(f.Dest) && !placed.contains(f.Dest)) return foreignFileError(gamePath(gameRoot, f.Dest));

    Journal journal;
    journal.GameRoot = gameRoot;
    for (const ClientFile& f : manifest.Files) journal.Files.push_back(f.Dest);
    if (earlier) {
        // What the new record will no longer list would otherwise stay in the game folder for good.
        const std::set<std::string> dests(journal.Files.begin(), journal.Files.end());
        journal.ReplacedGameRoot = earlier->GameRoot;
        for (const auto& f : earlier->Files)
            if (!earlierHere || !dests.contains(f)) journal.ReplacedFiles.push_back(f);
    }
    return journal;
}

// Every entry into the blob cache, downloaded unless present, verified before it is promoted;
// reports 10…70. The downloads run ahead, side by side; their results are taken, checked and
// promoted in manifest order, so the reports, the cache and the first failure are those of one
// download after another.
Result<void> fetchPhase(const fs::path& cache, const std::vector<ClientFile>& files, const ProgressFn& progress,
                        const StageOptions& options) {
    const size_t n = files.size();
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
            const fs::path partial = partialPath(cache, f.SHA256);
            jobs.push_back({f.URL, partial, f.Size, occupied(partial), f.SHA256});
        }
    }
    DownloadSet downloads(std::move(jobs), options.download, options.http);
    // A stop ends every download where it is; the wait below then sees them as cancelled.
    const std::stop_callback onStop(options.stop, [&downloads] { downloads.cancel(); });
    // Stops the downloads and removes the partial files of job k and of every later one: only
    // the failing entry's download had begun, as far as anyone can tell afterwards. A file the
    // line cut keeps its part for the next staging to continue.
    auto abandon = [&](size_t k, std::unexpected<Error> error) {
        downloads.cancel();
        for (size_t j = k; j < downloads.size(); ++j)
            if (!downloads.resumable(j)) removeQuietly(downloads.dest(j));
        return error;
    };
    // The step the transfer reports repeat: that of the file being fetched.
    Progress step;
    SpeedMeter meter;
    auto reportTransfer = [&] {
        const DownloadProgress d = downloads.progress();
        const auto now = SpeedMeter::Clock::now();
        meter.add(now, d.done);
        TransferProgress t{.done = d.done, .total = d.total, .speed = meter.speed()};
        t.secondsLeft = meter.secondsLeft(d.total > d.done ? d.total - d.done : 0);
        if (d.retryAt)
            t.retryIn = std::chrono::ceil<std::chrono::seconds>(std::max(*d.retryAt - now, SpeedMeter::Clock::duration{})).count();
        Progress report = step;
        report.transfer = t;
        progress(report);
    };
    for (size_t i = 0; i < n; ++i) {
        if (options.stop.stop_requested()) return abandon(0, fail(kStopped));
        const ClientFile& f = files[i];
        const int p = fetchPercent(i, n);
        const size_t k = jobOf[i];
        if (k == kNoJob) {
            report(progress, p, "Cached: " + f.Dest);
            continue;
        }
        step = {p, "Downloading " + f.Dest + "…"};
        if (progress) progress(step);
        const fs::path& partial = downloads.dest(k);
        while (progress && !downloads.ready(k, kTransferEvery)) reportTransfer();
        auto digest = downloads.wait(k);
        if (options.stop.stop_requested()) return abandon(0, fail(kStopped));
        if (!digest) return abandon(k, failf("Download failed for {}: {}", f.Dest, digest.error().message()));
        if (f.Size > 0) {
            std::error_code ec;
            const auto size = fs::file_size(partial, ec);
            if (ec || size != static_cast<std::uintmax_t>(f.Size)) return abandon(k, failf("Size mismatch for {}", f.Dest));
        }
        if (!equalsIgnoringAsciiCase(*digest, f.SHA256)) return abandon(k, failf("SHA-256 mismatch for {}", f.Dest));
        if (!sys::renameReplacing(partial, cache / sys::u8path(f.SHA256)))
            return abandon(k, failf("Could not promote cache entry for {}", f.Dest));
    }
    if (progress && downloads.size() > 0) reportTransfer();
    return {};
}

// The journal on disk first, then each entry copied from the cache into the game folder;
// reports 75…95. On a failure everything this call copied goes again. Returns the installed list.
Result<std::vector<std::string>> installPhase(const std::string& gameRoot, const std::vector<ClientFile>& files,
                                              const fs::path& cache, const Journal& journal,
                                              const std::vector<std::string>& createdFolders,
                                              const ProgressFn& progress, const std::stop_token& stop) {
    if (auto written = writeJournal(journal); !written) {
        removeJournal();
        return failf("Could not write staged-files record: {}", written.error().message());
    }
    const size_t n = files.size();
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
        if (stop.stop_requested()) {
            rollBack(gameRoot, installed, nullptr, createdFolders);
            return fail(kStopped);
        }
        const ClientFile& f = files[j];
        report(progress, installPercent(j, n), "Installing " + f.Dest);
        const fs::path target = gamePath(gameRoot, f.Dest);
        auto placedOne = [&]() -> Result<void> {
            // A folder that an earlier entry was copied into exists already.
            if (!placedFolders.contains(target.parent_path())) TRY(sys::createDirs(target.parent_path(), 0755));
            return copyFile(cache / sys::u8path(f.SHA256), target, Flush::Later);
        }();
        if (!placedOne) {
            rollBack(gameRoot, installed, &f.Dest, createdFolders);
            return gameFolderError(placedOne.error());
        }
        installed.push_back(f.Dest);
        for (fs::path folder = target.parent_path(); placedFolders.insert(folder).second; folder = folder.parent_path()) {
            toFlush.add(folder);
            if (folder == root || folder == folder.parent_path()) break;
        }
        toFlush.add(target);
    }
    if (auto flushed = toFlush.flush(); !flushed) {
        rollBack(gameRoot, installed, nullptr, createdFolders);
        return gameFolderError(flushed.error());
    }
    return installed;
}

// The new record replaces the earlier one whole; then what only the earlier one listed goes (what
// cannot go yet stays listed), with the folders that held nothing else; the folders the launcher
// made that are still in use are listed beside the new record; and the journal goes.
Result<void> commitPhase(const std::string& gameRoot, const ClientManifest& manifest,
                         const std::vector<std::string>& installed, const Journal& journal,
                         const std::vector<std::string>& createdFolders) {
    Sidecar record;
    record.Schema = 1;
    record.ManifestVersion = manifest.Version;
    record.StagedAt = sys::rfc3339Utc(std::chrono::system_clock::now());
    record.GameRoot = gameRoot;
    record.Files = installed;
    if (auto written = writeSidecar(record); !written) {
        rollBack(gameRoot, installed, nullptr, createdFolders);
        return failf("Could not write staged-files record: {}", written.error().message());
    }
    std::vector<std::string> replacedLeft;
    if (!journal.ReplacedFiles.empty()) {
        replacedLeft = removeListed(journal.ReplacedGameRoot, journal.ReplacedFiles);
        pruneEmptyOrvexDirs(journal.ReplacedGameRoot);
    }
    const bool replacedHere = journal.ReplacedGameRoot.empty() || sameGameFolder(journal.ReplacedGameRoot, gameRoot);
    if (!replacedHere) removeEmptyFolders(journal.ReplacedGameRoot, journal.ReplacedFolders);
    logIfErr("staged folders", writeStagedFolders({gameRoot, removeEmptyFolders(gameRoot, journal.Folders)}));
    keepListed(journal.ReplacedGameRoot, replacedLeft, {});
    removeJournal();
    return {};
}

}  // namespace

Result<void> Stage(const std::string& gameRoot, const ClientManifest& manifest, const ProgressFn& progress,
                   const StageOptions& options) {
    std::error_code ec;
    TRY(checkManifest(gameRoot, manifest, fs::is_directory(sys::u8path(gameRoot), ec)));

    if (auto undone = undoJournal(); !undone) logf("stage: interrupted staging not undone: {}", undone.error().message());

    std::optional<Sidecar> earlier;
    if (auto record = readSidecar(); record) earlier = std::move(*record);
    const bool earlierHere = earlier && sameGameFolder(earlier->GameRoot, gameRoot);
    std::set<std::string> occupiedDests;
    for (const ClientFile& f : manifest.Files)
        if (occupied(gamePath(gameRoot, f.Dest))) occupiedDests.insert(f.Dest);
    Journal journal = TRY(planStage(gameRoot, manifest, earlier, earlierHere, occupiedDests));
    // The folders this call creates, listed in the journal before they exist, together with those
    // an earlier staging created and its record still holds.
    const std::vector<std::string> createdFolders = missingFolders(gameRoot, journal.Files);
    const std::vector<std::string> earlierFolders = earlier ? createdFoldersIn(earlier->GameRoot) : std::vector<std::string>{};
    journal.Folders = earlierHere ? merged(earlierFolders, createdFolders) : createdFolders;
    if (earlier && !earlierHere) journal.ReplacedFolders = earlierFolders;

    const fs::path cache = TRY(cacheDir());
    TRY(sys::createDirs(cache, 0700));
    removeStalePartials(cache, manifest.Files);
    TRY(fetchPhase(cache, manifest.Files, progress, options));
    const std::vector<std::string> installed =
        TRY(installPhase(gameRoot, manifest.Files, cache, journal, createdFolders, progress, options.stop));
    TRY(commitPhase(gameRoot, manifest, installed, journal, createdFolders));
    report(progress, 100, "Ready.");
    return {};
}

// ---- staged-files record --------------------------------------------------------------------

Result<fs::path> sidecarPath() { return TRY(stateDir()) / sys::u8path(kRecordName); }

std::string encodeSidecar(const Sidecar& record) { return json::write(json::encode(record, sidecarTable), 2); }

Result<Sidecar> decodeSidecar(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Sidecar record;
    TRY(json::decode(v, "sidecar", sidecarTable, record));
    return record;
}

std::string encodeJournal(const Journal& journal) { return json::write(json::encode(journal, journalTable), 2); }

Result<Journal> decodeJournal(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Journal journal;
    TRY(json::decode(v, "journal", journalTable, journal));
    return journal;
}

std::string encodeStagedFolders(const StagedFolders& folders) {
    return json::write(json::encode(folders, stagedFoldersTable), 2);
}

Result<StagedFolders> decodeStagedFolders(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    StagedFolders folders;
    TRY(json::decode(v, "staged_folders", stagedFoldersTable, folders));
    return folders;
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

Result<void> UntrackExtraFile(const std::string& relative) {
    std::optional<Sidecar> record = TRY(readSidecar());
    if (!record || std::ranges::find(record->Files, relative) == record->Files.end()) return {};
    std::erase(record->Files, relative);
    return writeSidecar(*record);
}

bool isListedAsPlaced(const std::string& gameRoot, const std::string& relative) {
    const auto record = readSidecar();
    return record && *record && sameGameFolder((*record)->GameRoot, gameRoot) &&
           std::ranges::find((*record)->Files, relative) != (*record)->Files.end();
}

Result<void> createTrackedFolders(const std::string& gameRoot, std::string_view folder) {
    std::vector<std::string> missing;
    for (std::string& f : folderChain(folder))
        if (!occupied(gamePath(gameRoot, f))) missing.push_back(std::move(f));
    if (!missing.empty()) {
        // Listed before they exist, as staging's own are: a launcher killed in between leaves
        // nothing behind that no list names.
        const std::optional<Sidecar> record = TRY(readSidecar());
        if (record && sameGameFolder(record->GameRoot, gameRoot))
            TRY(writeStagedFolders({record->GameRoot, merged(createdFoldersIn(record->GameRoot), missing)}));
    }
    return sys::createDirs(gamePath(gameRoot, folder), 0755);
}

std::unexpected<Error> foreignFileError(const fs::path& path) {
    return failf("A file already exists at:\n  {}\n\nOrvex will not overwrite files it didn't place. Move it aside and "
                 "try again.",
                 sys::toUtf8(path));
}

Result<bool> Cleanup() {
    std::optional<Sidecar> record = TRY(readSidecar());
    if (!record) return false;
    const std::vector<std::string> folders = createdFoldersIn(record->GameRoot);
    std::vector<std::string> kept = removeListed(record->GameRoot, record->Files);
    pruneEmptyOrvexDirs(record->GameRoot);
    const std::vector<std::string> keptFolders = removeEmptyFolders(record->GameRoot, folders);
    if (kept.empty()) {
        if (auto path = sidecarPath()) removeQuietly(*path);
        removeStagedFolders();
        return true;
    }
    // The record shrinks to what is still there, replaced whole as ever, and the folders that
    // did not go stay listed with it.
    record->Files = std::move(kept);
    TRY(writeSidecar(*record));
    logIfErr("staged folders", writeStagedFolders({record->GameRoot, keptFolders}));
    return true;
}

Result<bool> CleanupOrphans(const std::function<std::uint32_t()>& findGame) {
    const fs::path record = TRY(sidecarPath());
    const fs::path journal = TRY(journalPath());
    const bool hasRecord = occupied(record), hasJournal = occupied(journal);
    if (!hasRecord && !hasJournal) return false;
    if (findGame() != 0) return false;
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
