// Staging under bad luck: a seeded generator of random scenarios (manifests with nested folders
// and shared digests, files the user already has, files an earlier session placed, in this game
// folder or another one), one random fault per session at a random point (a download cut short,
// a wrong size, a wrong digest, a 404, a full disk, a folder that cannot be written, the staging
// process killed), then what the next start does. After every step the invariant holds:
//   - no file the user owns has changed, anywhere;
//   - the game folders hold exactly the user's files, plus exactly the manifest's files while a
//     staged session is live; a failed staging leaves them as they were;
//   - the blob cache holds only verified blobs named by their digest; a download killed midway
//     may leave its ".partial" only until the next staging, which removes it.
//   - once nothing is staged any more, no folder that the launcher created is left.
// A path the launcher's record or journal lists counts as the launcher's, as its clean-up rule
// says; the generator never puts a user's file there.
//
// ORVEX_INVARIANT_SEEDS picks the scenarios ("1-40", the default; "7" alone replays one).
// scripts/invariant.sh runs many. Each scenario runs staging in the stage helper (a process of
// its own, so that it can be killed or held to a file-size limit) against a loopback HTTPS
// server, and the clean-up in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/jsondoc.h"
#include "game/spawn.h"
#include "platform/fileops.h"
#include "platform/paths.h"
#include "platform/sys.h"
#include "session/session.h"
#include "support/envguard.h"
#include "support/https_server.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::HttpsServer;
using testing::TempDir;
using testing::readAll;

const std::string kWin64 = "Phoenix/Binaries/Win64";
const std::string kOrvex = "Phoenix/Binaries/Win64/Mods/Orvex";

std::string digestOf(std::string_view content) {
    fileops::Sha256 hash;
    hash.update(std::span<const char>(content.data(), content.size()));
    return hash.hexDigest();
}

void writeFile(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    sys::OutFile f = sys::OutFile::open(p, 0644).value();
    ASSERT_TRUE(f.write(content));
}

// Our own draws over mt19937_64 (whose sequence the standard fixes), so that a seed names the
// same scenario with any standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : gen_() % n; }
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
    std::string bytes(std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen_() & 0xff);
        return s;
    }

private:
    std::mt19937_64 gen_;
};

// ---- what a folder holds ----------------------------------------------------------------------

// A file's content as a failure message shows it: its length and the start of its digest.
std::string fingerprint(std::string_view content) {
    return fmt::format("{} bytes, sha256 {}…", content.size(), digestOf(content).substr(0, 12));
}

struct Tree {
    std::map<std::string, std::string> files;  // relative path → fingerprint
    std::map<std::string, std::string> links;  // relative path → link text
    std::set<std::string> folders;
    bool operator==(const Tree&) const = default;
};

Tree scan(const fs::path& root) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) t.links[rel] = fs::read_symlink(it->path()).string();
        else if (it->is_directory()) t.folders.insert(rel);
        else t.files[rel] = fingerprint(readAll(it->path()));
    }
    return t;
}

std::string listDifference(const std::map<std::string, std::string>& got,
                           const std::map<std::string, std::string>& want) {
    std::string out;
    for (const auto& [k, v] : got)
        if (!want.contains(k)) out += "  unexpected: " + k + "\n";
        else if (want.at(k) != v) out += "  changed: " + k + " (" + v + " instead of " + want.at(k) + ")\n";
    for (const auto& [k, v] : want)
        if (!got.contains(k)) out += "  missing: " + k + "\n";
    return out;
}

// ---- faults -----------------------------------------------------------------------------------

enum class Fault { None, CutDownload, WrongSize, WrongDigest, NotFound, DiskFull, UnwritableFolder, Kill };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::CutDownload: return "download cut short";
        case Fault::WrongSize: return "wrong size";
        case Fault::WrongDigest: return "wrong digest";
        case Fault::NotFound: return "404";
        case Fault::DiskFull: return "full disk (file-size limit)";
        case Fault::UnwritableFolder: return "unwritable folder";
        case Fault::Kill: return "staging process killed";
    }
    return "?";
}

// The figures of a run, printed at its end.
struct Tally {
    int scenarios = 0, sessions = 0, violations = 0;
    std::map<std::string, std::pair<int, int>> faults;  // kind → injected, took effect
    std::map<std::string, int> outcomes, cleanups;
};

// ---- one scenario's world -------------------------------------------------------------------------

struct Entry {
    ClientFile file;
    std::string content;
};

struct Session {
    std::vector<Entry> entries;
    Fault fault = Fault::None;
    std::string variant;                 // which form of the fault
    std::vector<std::string> helperArgs;
    std::string wantErrorPrefix;         // the failure the fault must cause (empty: any, or none)
    bool mustFire = true;                // false when the fault may miss (a timed kill, …)
    std::vector<fs::path> transient;     // scaffolding of the fault, removed after the run
    std::vector<fs::path> movedAside;    // user's files in the way, which the user moves after the run
};

class StagingInvariant : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<HttpsServer>();
        // A download cut short: the full length is announced, half the bytes are sent, then the
        // connection drops.
        server_->raw().Get(R"(/cut/(.+))", [files = server_->root() / "files"](const httplib::Request& req,
                                                                              httplib::Response& res) {
            const std::string body = readAll(files / req.matches[1].str());
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(body.data(), body.size() / 2);
                                         return false;
                                     });
        });
    }
    static void TearDownTestSuite() {
        server_.reset();
        const Tally& t = tally_;
        std::string faults;
        for (const auto& [kind, n] : t.faults)
            if (kind.starts_with("none"))
                faults += fmt::format("\n    {:<48} {:>4} sessions", kind, n.first);
            else
                faults += fmt::format("\n    {:<48} {:>4} injected, {:>4} took effect", kind, n.first, n.second);
        std::string outcomes;
        for (const auto& [kind, n] : t.outcomes) outcomes += fmt::format("\n    {:<48} {:>4}", kind, n);
        for (const auto& [kind, n] : t.cleanups) outcomes += fmt::format("\n    {:<48} {:>4}", kind, n);
        std::printf("staging invariant: %d scenarios, %d staging sessions, %d violations\n  faults:%s\n  steps:%s\n",
                    t.scenarios, t.sessions, t.violations, faults.c_str(), outcomes.c_str());
    }

    void SetUp() override {
        appdata_ = dir_.path() / "appdata";
        gameA_ = dir_.path() / "games/A";
        gameB_ = dir_.path() / "games/B";
        outside_ = dir_.path() / "outside";
        sys::setEnv("LOCALAPPDATA", sys::toUtf8(appdata_));
    }

    std::string rootA() const { return sys::toUtf8(gameA_); }
    std::string rootB() const { return sys::toUtf8(gameB_); }
    fs::path cache() const { return *cacheDir(); }
    fs::path state() const { return *stateDir(); }

    void runScenario(std::uint64_t seed);

    // ---- the world ----

    void layOutGame(const fs::path& root, Rng& rng) {
        writeFile(root / kWin64 / "HogwartsLegacy-Win64-Shipping.exe", "the game");
        fs::create_directories(root / kWin64 / "Mods/OtherMod/empty");
        userFolders_.insert(root / kWin64 / "Mods/OtherMod/empty");
        const std::vector<std::string> pool = {
            kOrvex + "/notes.txt", kWin64 + "/user.ini", "Phoenix/Content/Paks/pakchunk0-WindowsNoEditor.pak",
            kWin64 + "/Mods/OtherMod/other.pak", kOrvex + "/data/mine.txt"};
        for (const std::string& rel : pool)
            if (rng.chance(40)) userFile(root / rel, "the user's own " + rel);
    }

    void userFile(const fs::path& p, std::string content) {
        notLaunchersFolders(p);
        writeFile(p, content);
        user_[p] = std::move(content);
    }

    // The folders leading to a path the test itself writes (the user's files, an earlier
    // session's): not the launcher's, whoever made them first.
    void notLaunchersFolders(const fs::path& p) {
        for (const fs::path& root : {gameA_, gameB_})
            for (fs::path q = p.parent_path(); q != root && q != q.parent_path(); q = q.parent_path()) {
                const fs::path rel = q.lexically_relative(root);
                if (rel.empty() || *rel.begin() == "..") break;
                othersFolders_.insert(q.lexically_normal());
            }
    }

    // Paths the launcher's record or journal lists: the launcher's by its own rule.
    std::set<fs::path> claimed() const {
        std::set<fs::path> out;
        if (auto record = readSidecar(); record && *record)
            for (const auto& f : (*record)->Files) out.insert(gamePath((*record)->GameRoot, f));
        if (auto text = sys::readFile(state() / "staging.json"))
            if (auto journal = decodeJournal(*text)) {
                for (const auto& f : journal->Files) out.insert(gamePath(journal->GameRoot, f));
                for (const auto& f : journal->ReplacedFiles) out.insert(gamePath(journal->ReplacedGameRoot, f));
            }
        return out;
    }

    std::set<std::string> cachedDigests() const {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec))
            if (isValidDigest(it->path().filename().string())) out.insert(it->path().filename().string());
        return out;
    }

    // ---- the invariant ----

    void expectUserFilesIntact(const std::string& when) {
        for (const auto& [p, content] : user_) {
            std::error_code ec;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p, ec))) << when << ": the user's " << p << " is gone";
            if (fs::is_regular_file(fs::symlink_status(p, ec))) {
                EXPECT_EQ(fingerprint(readAll(p)), fingerprint(content)) << when << ": the user's " << p << " changed";
            }
        }
        for (const fs::path& f : userFolders_)
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(f))) << when << ": the user's folder " << f << " is gone";
    }

    void expectCacheVerified(const std::string& when, bool partialsAllowed) {
        std::error_code ec;
        for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.ends_with(".partial") && partialsAllowed) continue;
            ASSERT_TRUE(isValidDigest(name)) << when << ": the cache holds " << name;
            ASSERT_TRUE(it->is_regular_file() && !it->is_symlink()) << when << ": cache entry " << name;
            EXPECT_EQ(digestOf(readAll(it->path())), name) << when << ": cache entry " << name << " is not its digest";
        }
    }

    // The user's files below a game folder, by relative path.
    std::map<std::string, std::string> userFilesIn(const fs::path& root) const {
        std::map<std::string, std::string> out;
        for (const auto& [p, content] : user_)
            if (auto rel = p.lexically_relative(root); !rel.empty() && *rel.begin() != "..")
                out[rel.generic_string()] = fingerprint(content);
        return out;
    }

    // Nothing in the game folders but the user's files (and `staged` in folder A).
    void expectGameFolders(const std::string& when, const std::map<std::string, std::string>& staged) {
        auto wantA = userFilesIn(gameA_);
        for (const auto& [rel, content] : staged) wantA[rel] = fingerprint(content);
        wantA[kWin64 + "/HogwartsLegacy-Win64-Shipping.exe"] = fingerprint("the game");
        auto wantB = userFilesIn(gameB_);
        wantB[kWin64 + "/HogwartsLegacy-Win64-Shipping.exe"] = fingerprint("the game");
        for (const auto& [root, want] : {std::pair(gameA_, wantA), std::pair(gameB_, wantB)}) {
            const Tree got = scan(root);
            EXPECT_TRUE(got.files == want) << when << ", " << root.filename() << ":\n" << listDifference(got.files, want);
            EXPECT_TRUE(got.links.empty()) << when << ": a link is left at " << got.links.begin()->first;
        }
    }

    // Once nothing is staged: every folder in the game folders was there before, or the test made
    // it for a file of its own.
    void expectNoLaunchersFolderLeft(const std::string& when) {
        for (const fs::path& root : {gameA_, gameB_})
            for (const std::string& rel : scan(root).folders)
                EXPECT_TRUE(othersFolders_.contains((root / rel).lexically_normal()))
                    << when << ": a folder the launcher made is left at " << root / rel;
    }

    // Runs the next start's clean-up, waiting out any game process (another test's on a shared
    // machine): with the game running the clean-up rightly does nothing.
    Result<bool> cleanupOrphansOnceNoGameRuns() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (findGamePID() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return CleanupOrphans();
    }

    // ---- sessions ----

    Session planSession(Rng& rng, bool first);
    testing::ProcessResult runHelper(const Session& s);

    static inline std::unique_ptr<HttpsServer> server_;
    static inline Tally tally_;
    static inline int fileCounter_ = 0;

    EnvGuard env_{"LOCALAPPDATA"};
    TempDir dir_;
    fs::path appdata_, gameA_, gameB_, outside_;
    std::map<fs::path, std::string> user_;  // every file the user owns, anywhere, with its content
    std::set<fs::path> userFolders_;
    std::set<fs::path> othersFolders_;  // folders that are not the launcher's (normal form)
    std::uint64_t seed_ = 0;
};

Session StagingInvariant::planSession(Rng& rng, bool first) {
    Session s;
    const std::vector<std::string> folders = {kWin64, kOrvex, kOrvex + "/data", kOrvex + "/data/maps/deep",
                                              "Phoenix/Content/Paks/~mods"};
    const std::vector<std::string> names = {"dxgi.dll",   "orvex.dll",  "client.pak", "orvex.ini",
                                            "chunk0.pak", "chunk1.pak", "chunk2.pak", "readme.txt"};
    const std::set<std::string> cached = cachedDigests();

    // The manifest: nested folders, some entries sharing their bytes, now and then a repeated dest.
    const std::size_t n = 1 + rng.below(6);
    std::set<std::string> dests;
    while (s.entries.size() < n) {
        if (!s.entries.empty() && rng.chance(5)) {
            s.entries.push_back(s.entries[rng.below(s.entries.size())]);
            continue;
        }
        const std::string dest = rng.pick(folders) + "/" + rng.pick(names);
        if (!dests.insert(dest).second) continue;
        Entry e;
        if (!s.entries.empty() && rng.chance(20)) e.content = s.entries[rng.below(s.entries.size())].content;
        else e.content = rng.bytes(rng.chance(10) ? 0 : rng.chance(20) ? 200000 + rng.below(300000) : rng.below(40000));
        e.file = {dest, "", digestOf(e.content), rng.chance(20) ? 0 : static_cast<std::int64_t>(e.content.size())};
        s.entries.push_back(std::move(e));
    }
    for (Entry& e : s.entries) {
        const std::string name = std::to_string(fileCounter_++) + ".bin";
        server_->write("files/" + name, e.content);
        e.file.URL = server_->url("/files/" + name);
        // Some bytes are in the cache already, as verified blobs.
        if (!cached.contains(e.file.SHA256) && rng.chance(25)) writeFile(cache() / e.file.SHA256, e.content);
    }
    // Files an earlier session placed, listed by its record: in this game folder or another one,
    // some at the new manifest's dests.
    if (first && rng.chance(50)) {
        const bool here = rng.chance(70);
        const fs::path root = here ? gameA_ : gameB_;
        Sidecar earlier{1, "0.9.0", "2026-01-01T00:00:00Z", sys::toUtf8(root), {}};
        for (std::size_t k = 0, m = 1 + rng.below(3); k < m; ++k) {
            const std::string dest =
                rng.chance(50) ? s.entries[rng.below(s.entries.size())].file.Dest : rng.pick(folders) + "/old" + std::to_string(k) + ".dll";
            if (std::ranges::find(earlier.Files, dest) != earlier.Files.end() || user_.contains(root / dest)) continue;
            earlier.Files.push_back(dest);
            const fs::path at = gamePath(earlier.GameRoot, dest);
            if (here && dests.contains(dest) && rng.chance(30)) {
                // The user has since made the placed file a link to a file of their own.
                const fs::path target = outside_ / ("target" + std::to_string(k) + ".dll");
                userFile(target, "the user's own file behind a link");
                notLaunchersFolders(at);
                fs::create_directories(at.parent_path());
                fs::create_symlink(target, at);
            } else {
                notLaunchersFolders(at);
                writeFile(at, "placed by an earlier session: " + dest);
            }
            // The same path in the other game folder is the user's own, and staging must say so.
            if (!here && dests.contains(dest) && !user_.contains(gameA_ / dest) && rng.chance(50))
                userFile(gameA_ / dest, "the user's own file where the other folder's record lists one");
        }
        if (!earlier.Files.empty()) {
            EXPECT_TRUE(writeSidecar(earlier));
        }
    }

    // A file or folder of the user's own at a dest the launcher does not claim.
    const std::set<fs::path> claims = claimed();
    auto inTheWay = [&](const std::string& dest) {  // as staging sees it: there, and not its own
        const fs::path at = gamePath(rootA(), dest);
        std::error_code ec;
        const auto st = fs::symlink_status(at, ec);
        return !ec && st.type() != fs::file_type::not_found && !claims.contains(at);
    };
    if (rng.chance(10)) {
        const std::string dest = s.entries[rng.below(s.entries.size())].file.Dest;
        const fs::path at = gamePath(rootA(), dest);
        std::error_code ec;
        if (!claims.contains(at) && !fs::exists(fs::symlink_status(at, ec))) {
            if (rng.chance(50)) {
                userFile(at, "the user's own file at a client dest");
            } else {
                userFile(at / "inside.txt", "a folder of the user's where a client file goes");
                userFolders_.insert(at);
            }
        }
    }
    for (const Entry& e : s.entries)
        if (inTheWay(e.file.Dest)) {
            s.wantErrorPrefix = "A file already exists at:\n  " + sys::toUtf8(gamePath(rootA(), e.file.Dest));
            s.variant = "a file of the user's in the way";
            // As the message asks, the user moves it aside before the next try (mostly).
            if (rng.chance(70)) s.movedAside.push_back(gamePath(rootA(), e.file.Dest));
            return s;  // the refusal comes before any fault could strike
        }

    // One fault, on the first entry of some digest (an earlier one with the same bytes would
    // fetch them first), made to miss the cache.
    static const std::vector<Fault> kinds = {Fault::None,        Fault::None,     Fault::None,
                                             Fault::CutDownload, Fault::WrongSize, Fault::WrongDigest,
                                             Fault::NotFound,    Fault::DiskFull, Fault::UnwritableFolder,
                                             Fault::Kill,        Fault::Kill};
    s.fault = rng.pick(kinds);
    std::size_t i = rng.below(s.entries.size());
    while (i > 0 && std::any_of(s.entries.begin(), s.entries.begin() + static_cast<std::ptrdiff_t>(i),
                                [&](const Entry& e) { return e.file.SHA256 == s.entries[i].file.SHA256; }))
        --i;
    Entry& target = s.entries[i];
    const std::string& dest = target.file.Dest;
    auto missTheCache = [&] {
        std::error_code ec;
        fs::remove(cache() / target.file.SHA256, ec);  // as "clear cache" would
    };
    auto needBytes = [&](std::size_t least) {
        if (target.content.size() >= least) return;
        const std::string old = target.file.SHA256;
        target.content = rng.bytes(least + rng.below(30000));
        target.file.SHA256 = digestOf(target.content);
        if (target.file.Size > 0) target.file.Size = static_cast<std::int64_t>(target.content.size());
        for (Entry& e : s.entries)  // entries that shared the old bytes share the new ones
            if (e.file.SHA256 == old) e = Entry{{e.file.Dest, target.file.URL, target.file.SHA256, target.file.Size}, target.content};
        server_->write("files/" + target.file.URL.substr(target.file.URL.rfind('/') + 1), target.content);
    };

    switch (s.fault) {
        case Fault::None:
            break;
        case Fault::CutDownload:
            needBytes(2);
            missTheCache();
            target.file.URL = server_->url("/cut/" + target.file.URL.substr(target.file.URL.rfind('/') + 1));
            s.wantErrorPrefix = "Download failed for " + dest + ": ";
            break;
        case Fault::WrongSize:
            missTheCache();
            target.file.Size = static_cast<std::int64_t>(target.content.size() + 1 + rng.below(1000));
            s.wantErrorPrefix = "Size mismatch for " + dest;
            break;
        case Fault::WrongDigest: {
            needBytes(1);
            missTheCache();
            std::string served = target.content;
            served[rng.below(served.size())] ^= 0x20;
            server_->write("files/" + target.file.URL.substr(target.file.URL.rfind('/') + 1), served);
            s.wantErrorPrefix = "SHA-256 mismatch for " + dest;
            break;
        }
        case Fault::NotFound:
            missTheCache();
            target.file.URL = server_->url("/_test/status/404");
            s.wantErrorPrefix = "Download failed for " + dest + ": HTTP 404";
            break;
        case Fault::DiskFull: {
            needBytes(2);
            std::size_t largest = 0;
            for (const Entry& e : s.entries) largest = std::max(largest, e.content.size());
            s.variant = "limit";
            s.helperArgs = {"--file-size-limit", std::to_string(1 + rng.below(largest - 1))};
            s.wantErrorPrefix = "";  // where it strikes depends on the limit: any failure
            break;
        }
        case Fault::UnwritableFolder: {
            // Root may write anywhere, so the folder is made unwritable by a file standing
            // where a folder must go (or a folder where a file must go).
            std::vector<std::string> variants = {"state folder"};
            const fs::path record = state() / "staged.json";
            if (!fs::exists(record)) variants.push_back("record");
            if (!cached.contains(target.file.SHA256)) variants.push_back("partial");
            // The deepest folder of the dest that does not exist yet, if nothing else lies in it.
            fs::path block;
            for (fs::path p = gamePath(rootA(), dest).parent_path(); p != gameA_; p = p.parent_path())
                if (!fs::exists(p)) block = p;
            if (!block.empty()) {
                const bool claimedBelow = std::ranges::any_of(claims, [&](const fs::path& c) {
                    const fs::path rel = c.lexically_relative(block);
                    return !rel.empty() && *rel.begin() != "..";
                });
                if (!claimedBelow) variants.push_back("game folder");
            }
            s.variant = rng.pick(variants);
            if (s.variant == "game folder") {
                userFile(block, "a file of the user's where the client needs a folder");
                s.movedAside.push_back(block);
                s.wantErrorPrefix = "Could not write to the game folder (";
            } else if (s.variant == "record") {
                writeFile(record / "in-the-way", "x");
                s.transient.push_back(record);
                s.wantErrorPrefix = "Could not write staged-files record: ";
            } else if (s.variant == "partial") {
                missTheCache();
                const fs::path partial = cache() / (target.file.SHA256 + ".partial");
                writeFile(partial / "in-the-way", "x");
                s.transient.push_back(partial);
                s.wantErrorPrefix = "Download failed for " + dest + ": ";
            } else if (fs::exists(state())) {
                // The state folder exists (a record or journal lives there): the name the
                // journal is written under before its rename is made a folder instead, which
                // blocks the journal the same way. (A folder at the journal's own name is not a
                // block: an unreadable journal is set aside and staging goes on.)
                const fs::path journal = state() / "staging.json";
                if (fs::exists(journal)) {
                    s.fault = Fault::None;  // a killed staging's journal is there: leave it be
                    s.variant.clear();
                    break;
                }
                const fs::path written = state() / "staging.json.tmp";
                writeFile(written / "in-the-way", "x");
                s.transient.push_back(written);
                s.wantErrorPrefix = "Could not write staged-files record: ";
            } else {
                writeFile(state(), "a file where the state folder goes");
                s.transient.push_back(state());
                s.wantErrorPrefix = "Could not write staged-files record: ";
            }
            break;
        }
        case Fault::Kill: {
            // The progress texts this staging will report, in order; it dies at one of them, or
            // after a random time, or once a download has begun, or after the connection file.
            std::vector<std::string> texts;
            std::set<std::string> have = cached;
            for (const std::string& d : cachedDigests()) have.insert(d);
            for (const Entry& e : s.entries) {
                texts.push_back(have.contains(e.file.SHA256) ? "Cached: " + e.file.Dest : "Downloading " + e.file.Dest + "…");
                have.insert(e.file.SHA256);
            }
            for (const Entry& e : s.entries) texts.push_back("Installing " + e.file.Dest);
            texts.push_back("Ready.");
            const auto how = rng.below(10);
            if (how < 6) {
                s.variant = "at a progress step";
                s.helperArgs = {"--die-at", rng.pick(texts)};
            } else if (how < 8) {
                s.variant = "after a random time";
                s.helperArgs = {"--die-after-ms", std::to_string(rng.below(400))};
                s.mustFire = false;
            } else if (how < 9) {
                s.variant = "while downloading";
                needBytes(200000);
                missTheCache();
                s.helperArgs = {"--die-when-partial"};
                s.mustFire = false;  // a quick download may finish before the helper looks
            } else {
                s.variant = "after the connection file";
                s.helperArgs = {"--die-after-cfg"};
            }
            break;
        }
    }
    return s;
}

testing::ProcessResult StagingInvariant::runHelper(const Session& s) {
    json::Value files = json::Value::array();
    for (const Entry& e : s.entries)
        files.push_back({{"dest", e.file.Dest}, {"url", e.file.URL}, {"sha256", e.file.SHA256}, {"size", e.file.Size}});
    const fs::path manifest = dir_.path() / "manifest.json";
    writeFile(manifest, json::write(json::Value{{"version", "1.2.0"}, {"files", files}}, 2));
    testing::ProcessOptions options;
    options.args = {sys::toUtf8(appdata_), rootA(), sys::toUtf8(manifest)};
    options.args.insert(options.args.end(), s.helperArgs.begin(), s.helperArgs.end());
    options.timeout = std::chrono::seconds(120);
    return testing::runProcess(ORVEX_STAGE_HELPER_EXE, options);
}

// Failures recorded so far in this test, so that a scenario can tell its own.
int failuresSoFar() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

void StagingInvariant::runScenario(std::uint64_t seed) {
    seed_ = seed;
    const int failuresBefore = failuresSoFar();
    auto failedHere = [&] { return failuresSoFar() > failuresBefore; };
    Rng rng(seed);
    layOutGame(gameA_, rng);
    layOutGame(gameB_, rng);
    fs::create_directories(outside_);
    expectGameFolders("at the start", {});
    for (const fs::path& root : {gameA_, gameB_})
        for (const std::string& rel : scan(root).folders) othersFolders_.insert((root / rel).lexically_normal());

    const int sessions = 1 + static_cast<int>(rng.below(3));
    bool partialsMayRemain = false;  // a download was killed or cut and no staging has succeeded since
    for (int k = 0; k < sessions; ++k) {
        const std::string step = fmt::format("session {}", k + 1);
        const Session s = planSession(rng, k == 0);
        if (failedHere()) return;
        const std::string recordBefore = sys::readFile(state() / "staged.json").value_or("<none>");
        const std::set<fs::path> claimsBefore = claimed();
        const Tree treeBeforeA = scan(gameA_), treeBeforeB = scan(gameB_);
        const auto r = runHelper(s);
        for (const fs::path& p : s.transient) fs::remove_all(p);
        ++tally_.sessions;
        const bool killed = r.signal == 9;
        ASSERT_FALSE(r.timedOut) << step << "\n" << r.err;
        ASSERT_TRUE(killed || r.exitCode == 0 || r.exitCode == 1) << step << ": exit " << r.exitCode << "\n" << r.err;
        // The helper's last words are the staging's error; log lines may come before them.
        std::string err = r.err;
        while (!err.empty() && err.back() == '\n') err.pop_back();
        static const std::regex logLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d[^\n]*\n)");
        for (std::smatch m; std::regex_search(err, m, logLine);) err = m.suffix();

        // Did the fault take effect, and as it must?
        auto& figures = tally_.faults[std::string(faultName(s.fault)) + (s.variant.empty() ? "" : ", " + s.variant)];
        ++figures.first;
        bool fired = s.fault == Fault::None;
        if (s.fault == Fault::Kill) fired = killed;
        else if (s.fault != Fault::None) fired = r.exitCode == 1 && err.starts_with(s.wantErrorPrefix);
        if (fired) ++figures.second;
        if (s.fault != Fault::None && s.mustFire) {
            EXPECT_TRUE(fired) << step << ": " << faultName(s.fault) << " (" << s.variant << ") did not take effect: exit "
                               << r.exitCode << "\n" << r.err;
        }
        if (s.fault == Fault::None && !s.wantErrorPrefix.empty()) {
            EXPECT_EQ(r.exitCode, 1) << step;
            EXPECT_TRUE(err.starts_with(s.wantErrorPrefix)) << step << ": " << err;
        }
        if (s.fault == Fault::None && s.wantErrorPrefix.empty()) {
            EXPECT_EQ(r.exitCode, 0) << step << ": " << err;
        }
        ++tally_.outcomes[killed ? "staging killed" : r.exitCode == 0 ? "staged" : "staging failed"];

        // The invariant right after the staging process has ended. A refusal of a file in the
        // way comes before staging looks at the cache.
        const bool refused = r.exitCode == 1 && err.starts_with("A file already exists at:");
        // A part stays after a kill, or after a failed staging: a cut download keeps what it has
        // for the next staging to continue. A successful staging uses up or removes every part.
        partialsMayRemain = killed || (r.exitCode == 1 && !refused) || (refused && partialsMayRemain);
        expectUserFilesIntact(step);
        expectCacheVerified(step, partialsMayRemain);
        if (r.exitCode == 0) {
            std::map<std::string, std::string> staged;
            std::vector<std::string> dests;
            for (const Entry& e : s.entries) {
                staged[e.file.Dest] = e.content;
                dests.push_back(e.file.Dest);
            }
            expectGameFolders(step + ", staged", staged);
            const auto record = readSidecar();
            ASSERT_TRUE(record && *record) << step << ": no record for a staged session";
            EXPECT_EQ((*record)->Files, dests) << step;
            EXPECT_EQ((*record)->GameRoot, rootA()) << step;
            EXPECT_FALSE(fs::exists(state() / "staging.json")) << step;
        } else if (!killed) {
            // A failed staging leaves everything as it was, but for the files of a staging that
            // was killed earlier (its journal), which it removes first.
            for (const auto& [root, before] : {std::pair(gameA_, treeBeforeA), std::pair(gameB_, treeBeforeB)}) {
                const Tree after = scan(root);
                for (const auto& [rel, content] : after.files)
                    EXPECT_TRUE(before.files.contains(rel) && before.files.at(rel) == content)
                        << step << ": a failed staging left " << root / rel;
                for (const auto& [rel, content] : before.files) {
                    if (!after.files.contains(rel)) {
                        EXPECT_TRUE(claimsBefore.contains(root / rel)) << step << ": a failed staging removed " << root / rel;
                    }
                }
                for (const auto& [rel, link] : after.links)
                    EXPECT_TRUE(before.links.contains(rel)) << step << ": a failed staging left a link at " << rel;
                for (const std::string& rel : after.folders)
                    EXPECT_TRUE(before.folders.contains(rel)) << step << ": a failed staging left the folder " << root / rel;
            }
            EXPECT_EQ(sys::readFile(state() / "staged.json").value_or("<none>"), recordBefore)
                << step << ": a failed staging changed the record";
            EXPECT_FALSE(fs::exists(state() / "staging.json")) << step << ": a failed staging left its journal";
        }
        if (failedHere()) return;
        for (const fs::path& p : s.movedAside) {
            fs::remove_all(p);
            std::erase_if(user_, [&](const auto& kv) { return kv.first == p || kv.first.parent_path() == p; });
            userFolders_.erase(p);
        }

        // What happens next: the game ends and the session cleans up; or the launcher dies while
        // the game runs and the next start in window mode cleans up; or the next start is a
        // headless one, which stages again at once.
        const bool last = k + 1 == sessions;
        if (r.exitCode == 0 && rng.chance(50)) {
            ++tally_.cleanups["game exited, clean-up"];
            ASSERT_EQ(Cleanup().value(), true) << step;
            expectGameFolders(step + ", game exited", {});
            expectNoLaunchersFolderLeft(step + ", game exited");
        }
        if (last || rng.chance(60)) {
            ++tally_.cleanups["next start, orphan clean-up"];
            const auto cleaned = cleanupOrphansOnceNoGameRuns();
            ASSERT_TRUE(cleaned) << step << ": " << cleaned.error().message();
            expectUserFilesIntact(step + ", next start");
            expectCacheVerified(step + ", next start", partialsMayRemain);
            expectGameFolders(step + ", next start", {});
            expectNoLaunchersFolderLeft(step + ", next start");
            EXPECT_FALSE(fs::exists(state() / "staged.json")) << step;
            EXPECT_FALSE(fs::exists(state() / "staging.json")) << step;
        } else {
            ++tally_.cleanups["next start stages at once"];
        }
        if (failedHere()) return;
    }
}

std::pair<std::uint64_t, std::uint64_t> seedRange() {
    const char* v = std::getenv("ORVEX_INVARIANT_SEEDS");
    const std::string text = v && *v ? v : "1-40";
    const auto dash = text.find('-');
    const std::uint64_t first = std::stoull(text.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
    return {first, last};
}

TEST_F(StagingInvariant, HoldsUnderRandomFaults) {
    const auto [first, last] = seedRange();
    for (std::uint64_t seed = first; seed <= last; ++seed) {
        SCOPED_TRACE(fmt::format("scenario seed {} (replay: ORVEX_INVARIANT_SEEDS={})", seed, seed));
        // A world of its own per scenario: fresh data folder, game folders and user files.
        user_.clear();
        userFolders_.clear();
        othersFolders_.clear();
        for (const fs::path& p : {appdata_, gameA_, gameB_, outside_}) fs::remove_all(p);
        const int failuresBefore = failuresSoFar();
        runScenario(seed);
        ++tally_.scenarios;
        if (failuresSoFar() > failuresBefore) ++tally_.violations;
    }
}

// A download killed midway leaves its ".partial"; the next staging removes every such leftover,
// also of entries its manifest no longer names.
TEST(StaleDownloadLeftovers, GoWithTheNextStaging) {
    EnvGuard env{"LOCALAPPDATA"};
    TempDir dir;
    sys::setEnv("LOCALAPPDATA", sys::toUtf8(dir.path() / "appdata"));
    const fs::path game = dir.path() / "game";
    fs::create_directories(game);
    const std::string content = "client bytes", sha = digestOf(content);
    writeFile(*cacheDir() / sha, content);
    const fs::path leftover = *cacheDir() / (std::string(64, 'a') + ".partial");
    writeFile(leftover, "half a download of an older client");

    ASSERT_TRUE(Stage(sys::toUtf8(game), {1, "1.0.0", "", {{"dxgi.dll", "https://localhost:9/never", sha, 12}}, ""}, {}));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(*cacheDir() / sha));
}

}  // namespace
}  // namespace orvex
