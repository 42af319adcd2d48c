#include "session/session.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>

#include "platform/paths.h"
#include "session/clientcfg.h"
#include "app/config.h"
#include "platform/fileops.h"
#include "support/https_server.h"
#include "game/spawn.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "platform/sys.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::TempDir;
using testing::randomBytes;
using testing::readAll;
// Every folder and file below a folder, with each file's content: what "the game folder holds".
const auto tree = testing::snapshotTree;

using Reports = std::vector<std::pair<int, std::string>>;

constexpr std::string_view kOrvexDir = "Phoenix/Binaries/Win64/Mods/Orvex";
// A port nothing listens on: an entry that points here fails if staging ever fetches it.
constexpr std::string_view kUnreachable = "https://localhost:9/never-fetched";

std::string digestOf(std::string_view content) {
    fileops::Sha256 hash;
    hash.update(std::span<const char>(content.data(), content.size()));
    return hash.hexDigest();
}

void writeFile(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    sys::OutFile f = *sys::OutFile::open(p, 0644);
    ASSERT_TRUE(f.write(content));
}

std::string foreignFileMessage(const fs::path& p) {
    return "A file already exists at:\n  " + sys::toUtf8(p) +
           "\n\nOrvex will not overwrite files it didn't place. Move it aside and try again.";
}

// The orphan clean-up asks these instead of the machine's process list, which other tests share.
constexpr std::uint32_t noGame() { return 0; }
constexpr std::uint32_t aGame() { return 4242; }

// A data folder of its own (LOCALAPPDATA) and a game folder with its mod folder's parent.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        box_.useInThisProcess();
        game = sys::toUtf8(dir_.path() / "game");
        writeFile(at("Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe"), "game");
        fs::create_directories(at("Phoenix/Binaries/Win64/Mods"));
    }

    fs::path at(std::string_view rel) const { return gamePath(game, rel); }
    fs::path cache() const { return *cacheDir(); }
    fs::path state() const { return *stateDir(); }
    fs::path journal() const { return state() / "staging.json"; }

    // Puts the bytes in the blob cache and returns a manifest entry for them.
    ClientFile cached(std::string dest, std::string_view content) const {
        const std::string sha = digestOf(content);
        writeFile(cache() / sha, content);
        return {std::move(dest), std::string(kUnreachable), sha, static_cast<std::int64_t>(content.size())};
    }

    ProgressFn recorder() {
        return [this](const Progress& p) {
            if (!p.transfer) reports.emplace_back(p.percent, p.status);
        };
    }

    static ClientManifest manifestOf(std::vector<ClientFile> files) { return {1, "1.2.0", "", std::move(files), ""}; }

    TempDir dir_;
    testing::Sandbox box_{dir_.path()};
    std::string game;
    Reports reports;
};

// ---- pure rules -----------------------------------------------------------------------------

TEST(IsSafeRelative, Table) {
    struct Case {
        std::string_view dest;
        bool safe;
    } cases[] = {
        {"Phoenix/Binaries/Win64/Mods/Orvex/orvex.dll", true},
        {"dxgi.dll", true},
        {"a/.hidden/b", true},
        {"ab:c", true},  // a colon elsewhere than second is allowed
        {"", false},
        {"../outside.dll", false},
        {"Mods/../../x", false},
        {"Mods/evil..dll", false},  // two dots inside a name count too
        {"Mods\\x.dll", false},
        {"/etc/passwd", false},
        {"C:/Windows/x.dll", false},
        {"c:x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafeRelative(c.dest), c.safe) << c.dest;
}

TEST(IsValidDigest, Table) {
    const std::string good(64, 'a');
    struct Case {
        std::string digest;
        bool valid;
    } cases[] = {
        {good, true},
        {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
        {"", false},
        {good.substr(1), false},
        {good + "a", false},
        {"../../../../etc/passwd", false},
        {good.substr(0, 63) + "g", false},
        {good.substr(0, 60) + ".tmp", false},
        {good.substr(0, 63) + "/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidDigest(c.digest), c.valid) << c.digest;
}

TEST(ProgressPercent, MatchesTheTable) {
    struct Case {
        size_t n;
        std::vector<int> fetch, install;
    } cases[] = {
        {1, {10}, {75}},
        {2, {10, 40}, {75, 85}},
        {3, {10, 30, 50}, {75, 81, 88}},
        {4, {10, 25, 40, 55}, {75, 80, 85, 90}},
        {10, {10, 16, 22, 28, 34, 40, 46, 52, 58, 64}, {75, 77, 79, 81, 83, 85, 87, 89, 91, 93}},
    };
    for (const auto& c : cases) {
        std::vector<int> fetch, install;
        for (size_t i = 0; i < c.n; ++i) {
            fetch.push_back(fetchPercent(i, c.n));
            install.push_back(installPercent(i, c.n));
        }
        EXPECT_EQ(fetch, c.fetch) << "n=" << c.n;
        EXPECT_EQ(install, c.install) << "n=" << c.n;
    }
}

// ---- refusals before anything is touched ----------------------------------------------------

TEST_F(SessionTest, RefusesBadManifestsBeforeTouchingAnything) {
    const ClientFile good = cached("Phoenix/Binaries/Win64/dxgi.dll", "proxy");
    fs::remove_all(cache());  // the refusals must not even create the cache folder
    const auto before = tree(game);
    auto withSecond = [&](std::string dest, std::string sha) {
        return manifestOf({good, {std::move(dest), std::string(kUnreachable), std::move(sha), 1}});
    };
    const std::string okSha(64, 'b');
    struct Case {
        std::string name;
        std::string root;
        ClientManifest manifest;
        std::string want;
    } cases[] = {
        {"no files", game, manifestOf({}), "Client manifest is empty or unreachable"},
        {"no game folder", game + "-missing", manifestOf({good}), "Hogwarts Legacy install not found at " + game + "-missing"},
        {"climbs out", game, withSecond("../x.dll", okSha), "Manifest contains unsafe dest: ../x.dll"},
        {"dots in a name", game, withSecond("Mods/a..dll", okSha), "Manifest contains unsafe dest: Mods/a..dll"},
        {"drive letter", game, withSecond("C:/x.dll", okSha), "Manifest contains unsafe dest: C:/x.dll"},
        {"absolute", game, withSecond("/x.dll", okSha), "Manifest contains unsafe dest: /x.dll"},
        {"backslash", game, withSecond("Mods\\x.dll", okSha), "Manifest contains unsafe dest: Mods\\x.dll"},
        {"empty dest", game, withSecond("", okSha), "Manifest contains unsafe dest: "},
        {"digest climbs out of the cache", game, withSecond("Mods/x.dll", "../../../../etc/passwd"),
         "Manifest contains invalid sha256 for Mods/x.dll"},
        {"digest too short", game, withSecond("Mods/x.dll", "abc"), "Manifest contains invalid sha256 for Mods/x.dll"},
        {"digest not hex", game, withSecond("Mods/x.dll", std::string(63, 'a') + "z"),
         "Manifest contains invalid sha256 for Mods/x.dll"},
    };
    for (const auto& c : cases) {
        auto r = Stage(c.root, c.manifest, recorder());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
        EXPECT_FALSE(fs::exists(cache())) << c.name;
        EXPECT_EQ(tree(game), before) << c.name;
        EXPECT_TRUE(reports.empty()) << c.name;
    }
}

TEST_F(SessionTest, ForeignFileInTheWayStopsStagingWithItsFullPath) {
    const std::string dest = std::string(kOrvexDir) + "/orvex.dll";
    // The second entry is not cached: had staging fetched anything, it would fail differently.
    const ClientFile cold{"Phoenix/Binaries/Win64/dxgi.dll", std::string(kUnreachable), std::string(64, 'c'), 3};
    struct Case {
        std::string name;
        std::function<void()> arrange;
    } cases[] = {
        {"user's file", [&] { writeFile(at(dest), "user's own"); }},
        {"user's folder", [&] { writeFile(at(dest + "/inside.txt"), "user's own"); }},
        {"recorded under another letter case",
         [&] {
             writeFile(at(dest), "user's own");
             ASSERT_TRUE(writeSidecar({1, "1.0.0", "2026-01-01T00:00:00Z", game, {std::string(kOrvexDir) + "/ORVEX.dll"}}));
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(at(kOrvexDir));
        fs::remove_all(state());
        c.arrange();
        const auto before = tree(game);
        auto r = Stage(game, manifestOf({cached(dest, "client"), cold}), recorder());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), foreignFileMessage(at(dest))) << c.name;
        EXPECT_EQ(tree(game), before) << c.name;
        EXPECT_TRUE(reports.empty()) << c.name;
    }
}

// ---- staging from the cache -----------------------------------------------------------------

TEST_F(SessionTest, StagesFromTheCacheReportsEveryStepAndWritesTheRecord) {
    const std::string a = std::string(kOrvexDir) + "/orvex.dll", b = std::string(kOrvexDir) + "/data/client.pak",
                      c = "Phoenix/Binaries/Win64/dxgi.dll";
    // A file the earlier record lists is the launcher's own and is replaced without complaint.
    writeFile(at(c), "stale proxy from an earlier session");
    ASSERT_TRUE(writeSidecar({1, "1.1.0", "2026-01-01T00:00:00Z", game, {c}}));

    const ClientManifest m = manifestOf({cached(a, "dll bytes"), cached(b, "pak bytes"), cached(c, "dll bytes")});
    ASSERT_TRUE(Stage(game, m, recorder()));

    EXPECT_EQ(reports, (Reports{{10, "Cached: " + a},
                                {30, "Cached: " + b},
                                {50, "Cached: " + c},
                                {75, "Installing " + a},
                                {81, "Installing " + b},
                                {88, "Installing " + c},
                                {100, "Ready."}}));
    EXPECT_EQ(readAll(at(a)), "dll bytes");
    EXPECT_EQ(readAll(at(b)), "pak bytes");
    EXPECT_EQ(readAll(at(c)), "dll bytes");
    EXPECT_FALSE(fs::exists(journal()));

    const Sidecar record = readSidecar().value().value();
    EXPECT_EQ(record.Schema, 1);
    EXPECT_EQ(record.ManifestVersion, "1.2.0");
    EXPECT_TRUE(std::regex_match(record.StagedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << record.StagedAt;
    EXPECT_EQ(record.GameRoot, game);
    EXPECT_EQ(record.Files, (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(readAll(*sidecarPath()), encodeSidecar(record));

#ifndef _WIN32
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(*sidecarPath()), fs::perms(0600));
    EXPECT_EQ(mode(state()), fs::perms(0700));
    EXPECT_EQ(mode(at(a)), fs::perms(0644));
    EXPECT_EQ(mode(at(std::string(kOrvexDir) + "/data")), fs::perms(0755));
#endif

    // Without a callback, a second staging over its own files gives the same result.
    ASSERT_TRUE(Stage(game, m, {}));
    EXPECT_EQ(readSidecar().value()->Files, (std::vector<std::string>{a, b, c}));
}

TEST(Sidecar, EncodesTwoSpaceJsonWithKeysInOrder) {
    const Sidecar record{1, "1.2.0", "2026-12-15T09:04:05Z", "C:\\Games\\Hogwarts Legacy", {"a/b.dll", "c<d>.pak"}};
    EXPECT_EQ(encodeSidecar(record), R"({
  "schema": 1,
  "manifest_version": "1.2.0",
  "staged_at": "2026-12-15T09:04:05Z",
  "game_root": "C:\\Games\\Hogwarts Legacy",
  "files": [
    "a/b.dll",
    "c\u003cd\u003e.pak"
  ]
})");
    EXPECT_EQ(decodeSidecar(encodeSidecar(record)).value(), record);
    // Unknown keys are ignored, missing ones stay empty.
    const Sidecar partial = decodeSidecar(R"({"GAME_ROOT": "/g", "extra": [1], "files": null})").value();
    EXPECT_EQ(partial, (Sidecar{0, "", "", "/g", {}}));
    EXPECT_FALSE(decodeSidecar(R"({"files": "a"})").has_value());
}

TEST_F(SessionTest, EarlierRecordCountsOnlyInItsOwnFolderAndWhatItAloneListsGoes) {
    const std::string proxy = "Phoenix/Binaries/Win64/dxgi.dll", old = std::string(kOrvexDir) + "/old.dll";
    TempDir other;
    const std::string otherRoot = sys::toUtf8(other.path());

    // A record written for another game folder does not make the user's file here the launcher's.
    writeFile(at(proxy), "the user's own proxy");
    ASSERT_TRUE(writeSidecar({1, "1.1.0", "2026-01-01T00:00:00Z", otherRoot, {proxy}}));
    auto r = Stage(game, manifestOf({cached(proxy, "client proxy")}), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), foreignFileMessage(at(proxy)));
    EXPECT_EQ(readAll(at(proxy)), "the user's own proxy");
    fs::remove(at(proxy));

    // A new staging replaces the record whole; files only the old one listed go with it, in the
    // old record's own folder.
    for (const std::string& root : {game, otherRoot}) {
        SCOPED_TRACE(root);
        writeFile(gamePath(root, old), "from an older client");
        writeFile(gamePath(root, proxy), "older proxy");
        ASSERT_TRUE(writeSidecar({1, "1.1.0", "2026-01-01T00:00:00Z", root, {proxy, old}}));
        ASSERT_TRUE(Stage(game, manifestOf({cached(proxy, "client proxy")}), {}));
        EXPECT_FALSE(fs::exists(gamePath(root, old)));
        EXPECT_FALSE(fs::exists(gamePath(root, kOrvexDir)));
        EXPECT_EQ(readAll(at(proxy)), "client proxy");
        EXPECT_EQ(readSidecar().value()->Files, std::vector<std::string>{proxy});
        ASSERT_TRUE(Cleanup());
        if (root != game) {
            EXPECT_FALSE(fs::exists(gamePath(root, proxy)));
        }
    }
}

// ---- roll-back --------------------------------------------------------------------------------

TEST_F(SessionTest, FailedInstallRemovesEverythingThisCallCopied) {
    const std::string first = "Phoenix/Binaries/Win64/dxgi.dll", second = std::string(kOrvexDir) + "/blocked/b.dll";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string wantPrefix, wantSuffix;
    } cases[] = {
        {"a file where a folder must go",
         [&] {
             writeFile(at(std::string(kOrvexDir) + "/blocked"), "user's file");
             ASSERT_TRUE(writeSidecar({1, "1.1.0", "2026-01-01T00:00:00Z", game, {"Phoenix/Binaries/Win64/old.dll"}}));
         },
         "Could not write to the game folder (", ").\n\nTry running Orvex as Administrator."},
        {"record cannot be written",
         [&] {
             fs::create_directories(at(std::string(kOrvexDir) + "/blocked"));  // folders made while installing stay
             writeFile(state() / "staged.json" / "in-the-way", "x");
         },
         "Could not write staged-files record: ", ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(at(kOrvexDir));
        fs::remove_all(state());
        fs::create_directories(at(kOrvexDir));
        c.arrange();
        const auto before = tree(game);
        const auto recordBefore = tree(state());
        auto r = Stage(game, manifestOf({cached(first, "one"), cached(second, "two")}), recorder());
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
        EXPECT_TRUE(r.error().message().ends_with(c.wantSuffix)) << r.error().message();
        EXPECT_EQ(tree(game), before) << c.name;
        auto recordAfter = tree(state());
        std::erase_if(recordAfter, [](const auto& kv) { return kv.first.ends_with(".tmp"); });
        EXPECT_EQ(recordAfter, recordBefore) << c.name;  // earlier record kept, journal gone
    }
}

// ---- staged-files record and clean-up ---------------------------------------------------------

TEST_F(SessionTest, TrackExtraFileAppendsOnceAndOnlyToAnExistingRecord) {
    ASSERT_TRUE(TrackExtraFile("Phoenix/Binaries/Win64/orvex-client.cfg"));
    EXPECT_FALSE(readSidecar().value().has_value());
    EXPECT_FALSE(fs::exists(state()));

    ASSERT_TRUE(writeSidecar({1, "1.2.0", "2026-12-15T09:04:05Z", game, {"a.dll"}}));
    ASSERT_TRUE(TrackExtraFile("b.cfg"));
    const std::string once = readAll(*sidecarPath());
    ASSERT_TRUE(TrackExtraFile("b.cfg"));
    ASSERT_TRUE(TrackExtraFile("a.dll"));
    EXPECT_EQ(readAll(*sidecarPath()), once);
    EXPECT_EQ(readSidecar().value()->Files, (std::vector<std::string>{"a.dll", "b.cfg"}));

    // A broken record stops both and stays as it is; staging treats it as absent.
    writeFile(*sidecarPath(), "{not json");
    EXPECT_FALSE(readSidecar().has_value());
    EXPECT_FALSE(TrackExtraFile("c.cfg").has_value());
    EXPECT_FALSE(Cleanup().has_value());
    EXPECT_EQ(readAll(*sidecarPath()), "{not json");
    ASSERT_TRUE(Stage(game, manifestOf({cached("Phoenix/Binaries/Win64/x.dll", "x")}), {}));
}

TEST_F(SessionTest, CleanupRemovesWhatTheRecordListsInItsOwnGameFolder) {
    EXPECT_EQ(Cleanup().value(), false);

    // The record names another game folder than the fixture's: its paths count, nothing else.
    TempDir other;
    const std::string root = sys::toUtf8(other.path());
    const std::string dll = std::string(kOrvexDir) + "/bin/orvex.dll", stuck = std::string(kOrvexDir) + "/stuck";
    writeFile(gamePath(root, dll), "x");
    writeFile(gamePath(root, stuck + "/user.txt"), "a folder cannot go while it holds something");
    writeFile(gamePath(root, "Phoenix/Binaries/Win64/user.ini"), "keep");
    writeFile(at(dll), "the fixture's copy stays");
    ASSERT_TRUE(writeSidecar({1, "1.2.0", "2026-12-15T09:04:05Z", root, {dll, "already/gone.dll", stuck}}));

    ::testing::internal::CaptureStderr();
    const auto r = Cleanup();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.value(), true);
    EXPECT_FALSE(fs::exists(gamePath(root, dll)));
    EXPECT_FALSE(fs::exists(gamePath(root, std::string(kOrvexDir) + "/bin")));  // pruned
    EXPECT_TRUE(fs::exists(gamePath(root, stuck + "/user.txt")));
    EXPECT_TRUE(fs::exists(gamePath(root, "Phoenix/Binaries/Win64/user.ini")));
    EXPECT_TRUE(fs::exists(at(dll)));
    EXPECT_FALSE(fs::exists(*sidecarPath()));
    EXPECT_NE(log.find("cleanup: " + sys::toUtf8(gamePath(root, stuck)) + ": "), std::string::npos) << log;
    EXPECT_EQ(log.find("gone.dll"), std::string::npos) << log;
}

TEST(PruneEmptyOrvexDirs, TwoPassesThenTheRoot) {
    struct Case {
        std::string name;
        std::vector<std::string> folders, files;  // below the mod folder
        std::vector<std::string> want;            // what remains below Mods
    } cases[] = {
        {"empty and two-deep folders go, then the root",
         {"a", "b/c", "d"},
         {},
         {"Other"}},
        {"three-deep chain keeps its upper folders",
         {"a", "x/y/z"},
         {},
         {"Orvex", "Orvex/x", "Other"}},
        {"files hold their folders",
         {"a/b", "k"},
         {"k/keep.txt", "top.txt"},
         {"Orvex", "Orvex/k", "Orvex/k/keep.txt", "Orvex/top.txt", "Other"}},
        {"no mod folder", {}, {}, {"Other"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string game = sys::toUtf8(dir.path());
        const fs::path mods = gamePath(game, "Phoenix/Binaries/Win64/Mods");
        fs::create_directories(mods / "Other");  // a sibling of the mod folder, empty: never touched
        for (const auto& f : c.folders) fs::create_directories(sys::joinClean(mods / "Orvex", f));
        for (const auto& f : c.files) writeFile(sys::joinClean(mods / "Orvex", f), "x");
        pruneEmptyOrvexDirs(game);
        std::vector<std::string> got;
        for (const auto& [rel, content] : tree(mods)) got.push_back(rel);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(SessionTest, ConnectionFileIsListedBeforeWrittenAndCleanedUp) {
    const fs::path cfg = at("Phoenix/Binaries/Win64/orvex-client.cfg");
    ASSERT_TRUE(Stage(game, manifestOf({cached("Phoenix/Binaries/Win64/dxgi.dll", "proxy")}), {}));

    EXPECT_EQ(writeOrvexClientCfg(game, "old.example.org", "Ron Weasley").value(), "Phoenix/Binaries/Win64/orvex-client.cfg");
    // The file the record lists is the launcher's own: written again, it is replaced.
    EXPECT_EQ(writeOrvexClientCfg(game, "play.example.org:7777", "Ron Weasley").value(),
              "Phoenix/Binaries/Win64/orvex-client.cfg");
    EXPECT_EQ(readAll(cfg), "sv_host = play.example.org:7777\nsv_port = 11779\ncl_name = Ron Weasley\ncl_debug = 0\n");
    EXPECT_EQ(readSidecar().value()->Files,
              (std::vector<std::string>{"Phoenix/Binaries/Win64/dxgi.dll", "Phoenix/Binaries/Win64/orvex-client.cfg"}));
    ASSERT_TRUE(TrackExtraFile("Phoenix/Binaries/Win64/orvex-client.cfg"));  // the caller's own call changes nothing
    EXPECT_EQ(readSidecar().value()->Files.size(), 2u);

    EXPECT_EQ(Cleanup().value(), true);
    EXPECT_FALSE(fs::exists(cfg));
    EXPECT_FALSE(fs::exists(at("Phoenix/Binaries/Win64/dxgi.dll")));

    // Without a record (the headless road never has one here) the file is written, nothing listed.
    TempDir fresh;
    ASSERT_TRUE(writeOrvexClientCfg(sys::toUtf8(fresh.path()), "10.0.0.1", "Wizard"));
    EXPECT_EQ(readAll(gamePath(sys::toUtf8(fresh.path()), "Phoenix/Binaries/Win64/orvex-client.cfg")),
              "sv_host = 10.0.0.1\nsv_port = 11779\ncl_name = Wizard\ncl_debug = 0\n");
    EXPECT_FALSE(fs::exists(*sidecarPath()));
}

// Whatever stands at the connection file's path and is not the launcher's own (the player's
// file, a link, even one to nothing) is refused, left as it is, and not listed.
TEST_F(SessionTest, ConnectionFileNeverWritesOverOrThroughWhatIsNotTheLaunchers) {
    const fs::path cfg = at("Phoenix/Binaries/Win64/orvex-client.cfg");
    const fs::path target = dir_.path() / "outside/settings.ini";
    struct Case {
        std::string name;
        std::function<void()> arrange;
    } cases[] = {
        {"the player's own file", [&] { writeFile(cfg, "the player's own connection file"); }},
#ifndef _WIN32
        {"a link to a file elsewhere",
         [&] {
             writeFile(target, "a file outside the game folder");
             fs::create_symlink(target, cfg);
         }},
        {"a link to nothing", [&] { fs::create_symlink(target, cfg); }},
        // Listed by the record, and still not followed.
        {"a link where the launcher's own file was",
         [&] {
             writeFile(target, "a file outside the game folder");
             fs::create_symlink(target, cfg);
             ASSERT_TRUE(TrackExtraFile("Phoenix/Binaries/Win64/orvex-client.cfg"));
         }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target.parent_path());
        ASSERT_TRUE(Stage(game, manifestOf({cached("Phoenix/Binaries/Win64/dxgi.dll", "proxy")}), {}));
        c.arrange();
        const std::string record = readAll(*sidecarPath());
        const auto before = std::pair(tree(game), tree(target.parent_path()));
        const bool wasLink = fs::is_symlink(cfg);

        EXPECT_EQ(checkOrvexClientCfg(game).error().message(), foreignFileMessage(cfg));
        const auto r = writeOrvexClientCfg(game, "play.example.org", "Wizard");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), foreignFileMessage(cfg));
        EXPECT_EQ(std::pair(tree(game), tree(target.parent_path())), before);
        EXPECT_EQ(fs::is_symlink(cfg), wasLink);
        EXPECT_EQ(readAll(*sidecarPath()), record);
        fs::remove(cfg);
        ASSERT_TRUE(Cleanup());
    }
}

// Staging creates the folders a file needs; the clean-up removes exactly those once they are
// empty, also a chain deeper than the client mod folder's pruning reaches, and never a folder
// that was there before or that now holds the player's files.
TEST_F(SessionTest, FoldersTheLauncherCreatedGoOnceEmptyAndOnlyThose) {
    fs::remove_all(at("Phoenix/Binaries/Win64/Mods"));
    fs::create_directories(at("Phoenix/Content/Movies"));  // the player's, empty
    const ClientManifest m = manifestOf({cached(std::string(kOrvexDir) + "/data/maps/deep/map.pak", "map"),
                                         cached("Phoenix/Content/Paks/~mods/orvex.pak", "paks"),
                                         cached("Phoenix/Content/Movies/orvex.bk2", "movie")});
    struct Case {
        std::string name;
        std::function<void()> duringTheSession;
        testing::Tree extra;  // what stays beside the folder as it was
    } cases[] = {
        {"nothing added", [] {}, {}},
        {"the player's file in a folder the launcher made",
         [&] { writeFile(at("Phoenix/Content/Paks/~mods/mine.pak"), "the player's mod"); },
         {{"Phoenix/Content/Paks", "<dir>"},
          {"Phoenix/Content/Paks/~mods", "<dir>"},
          {"Phoenix/Content/Paks/~mods/mine.pak", "the player's mod"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(at("Phoenix/Content/Paks"));
        auto want = tree(game);
        want.insert(c.extra.begin(), c.extra.end());

        ASSERT_TRUE(Stage(game, m, {}));
        ASSERT_TRUE(writeOrvexClientCfg(game, "play.example.org", "Wizard"));
        c.duringTheSession();
        EXPECT_EQ(Cleanup().value(), true);
        EXPECT_EQ(tree(game), want);
        EXPECT_FALSE(fs::exists(state() / "staged-folders.json"));
    }

    // A staging that fails while installing takes its folders back with its files.
    fs::remove_all(at("Phoenix/Content/Paks"));
    const auto before = tree(game);
    ClientManifest blocked = m;
    writeFile(at("Phoenix/Content/Paks/~mods"), "a file of the player's where a folder must go");
    std::rotate(blocked.Files.begin(), blocked.Files.begin() + 2, blocked.Files.end());  // Movies, deep, ~mods
    const auto r = Stage(game, blocked, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("Could not write to the game folder (")) << r.error().message();
    fs::remove_all(at("Phoenix/Content/Paks"));
    EXPECT_EQ(tree(game), before);
}

#ifdef _WIN32
// The read-only attribute keeps DeleteFile from removing a file.
bool holdFile(const fs::path& p, bool hold) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_write, hold ? fs::perm_options::remove : fs::perm_options::add, ec);
    return !ec;
}
#else
// The immutable attribute keeps even root from removing a file (chattr, where it is root).
bool holdFile(const fs::path& p, bool hold) {
    for (const char* chattr : {"/usr/bin/chattr", "/bin/chattr", "/usr/sbin/chattr", "/sbin/chattr"}) {
        if (!fs::exists(chattr)) continue;
        testing::ProcessOptions o;
        o.args = {hold ? "+i" : "-i", sys::toUtf8(p)};
        return testing::runProcess(chattr, o).exitCode == 0;
    }
    return false;
}
#endif

// A file the clean-up cannot remove yet stays listed: the next staging takes it for the
// launcher's own, and a later clean-up removes it, with the folders made for it, once it can.
TEST_F(SessionTest, AFileTheCleanupCannotRemoveStaysListedUntilItCan) {
    const std::string held = "Phoenix/Content/Paks/~mods/orvex.pak", proxy = "Phoenix/Binaries/Win64/dxgi.dll";
    const ClientManifest both = manifestOf({cached(held, "paks"), cached(proxy, "proxy")});
    const auto before = tree(game);
    ASSERT_TRUE(Stage(game, both, {}));
    if (!holdFile(at(held), true))
        GTEST_SKIP() << "cannot keep a file from being removed here (chattr +i needs root and a file system that has it)";
    struct Unhold {
        fs::path p;
        bool held = true;
        void release() {
            if (std::exchange(held, false)) holdFile(p, false);
        }
        ~Unhold() { release(); }
    } unhold{at(held)};

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Cleanup().value(), true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cleanup: " + sys::toUtf8(at(held)) + ": "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(at(proxy)));
    EXPECT_TRUE(fs::exists(at(held)));
    ASSERT_TRUE(readSidecar().value());
    EXPECT_EQ(readSidecar().value()->Files, std::vector<std::string>{held});

    // A staging that no longer names it cannot remove it either: the new record keeps it.
    ASSERT_TRUE(Stage(game, manifestOf({cached(proxy, "proxy")}), {}));
    EXPECT_EQ(readSidecar().value()->Files, (std::vector<std::string>{proxy, held}));
    EXPECT_EQ(CleanupOrphans(noGame).value(), true);
    EXPECT_TRUE(fs::exists(at(held)));

    // Once it can go, the next staging replaces it and the clean-up removes everything.
    unhold.release();
    ASSERT_TRUE(Stage(game, both, {}));
    EXPECT_EQ(readAll(at(held)), "paks");
    EXPECT_EQ(Cleanup().value(), true);
    EXPECT_EQ(tree(game), before);
    EXPECT_FALSE(fs::exists(*sidecarPath()));
}

TEST_F(SessionTest, OrphanCleanupHonoursRecordAndJournal) {
    const std::string dll = std::string(kOrvexDir) + "/orvex.dll";
    EXPECT_EQ(CleanupOrphans(noGame).value(), false);

    // A record left by a session that never cleaned up.
    writeFile(at(dll), "x");
    ASSERT_TRUE(writeSidecar({1, "1.2.0", "2026-12-15T09:04:05Z", game, {dll}}));
    EXPECT_EQ(CleanupOrphans(noGame).value(), true);
    EXPECT_FALSE(fs::exists(at(kOrvexDir)));
    EXPECT_FALSE(fs::exists(*sidecarPath()));

    // A journal alone: a staging killed while installing.
    writeFile(at(dll), "half-writ");
    writeFile(journal(), json::write(json::Value{{"game_root", game}, {"files", json::Value::array({dll, "never/copied.dll"})}}, 2));
    EXPECT_EQ(CleanupOrphans(noGame).value(), true);
    EXPECT_FALSE(fs::exists(at(kOrvexDir)));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_TRUE(fs::exists(at("Phoenix/Binaries/Win64/Mods")));
}

TEST_F(SessionTest, OrphanCleanupLeavesEverythingWhileTheGameRuns) {
    const std::string dll = std::string(kOrvexDir) + "/orvex.dll";
    writeFile(at(dll), "x");
    ASSERT_TRUE(writeSidecar({1, "1.2.0", "2026-12-15T09:04:05Z", game, {dll}}));
    writeFile(journal(), json::write(json::Value{{"game_root", game}, {"files", json::Value::array({dll})}}, 2));
    const auto before = tree(dir_.path());

    EXPECT_EQ(CleanupOrphans(aGame).value(), false);
    EXPECT_EQ(tree(dir_.path()), before);

    EXPECT_EQ(CleanupOrphans(noGame).value(), true);
    EXPECT_FALSE(fs::exists(at(dll)));
}

// ---- downloads from the loopback content service ------------------------------------------------

class StageDownloadTest : public SessionTest {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<HttpsServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    // Publishes the bytes on the server and returns a manifest entry for them.
    ClientFile published(std::string dest, const std::string& content) {
        const std::string path = "/files/" + std::to_string(counter_++) + ".bin";
        server_->write(path.substr(1), content);
        return {std::move(dest), server_->url(path), digestOf(content), static_cast<std::int64_t>(content.size())};
    }

    std::vector<std::string> partials() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".partial") out.push_back(it->path().filename().string());
        return out;
    }

    static inline std::unique_ptr<HttpsServer> server_;
    static inline int counter_ = 0;
};

TEST_F(StageDownloadTest, DownloadsOnceVerifiesAndReusesTheCache) {
    const std::string a = std::string(kOrvexDir) + "/orvex.dll", b = std::string(kOrvexDir) + "/client.pak",
                      c = "Phoenix/Binaries/Win64/dxgi.dll";
    const std::string big = randomBytes(3 * 1024 * 1024 + 5, 7);
    ClientFile fa = published(a, big);
    // An upper-case digest matches; the entry takes the text as the manifest spells it.
    for (char& ch : fa.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const ClientFile fb = published(b, "pak");
    ClientFile fc = fa;  // same digest, other place: one download serves both
    fc.Dest = c;
    // A part left by an interrupted run is continued, comes out with another digest, and is
    // then fetched again whole.
    writeFile(cache() / (fa.SHA256 + ".partial"), "left by an interrupted run");

    const size_t requestsBefore = server_->requests().size();
    ASSERT_TRUE(Stage(game, manifestOf({fa, fb, fc}), recorder()));
    EXPECT_EQ(server_->requests().size(), requestsBefore + 3);
    const std::vector<std::string> ranges = server_->ranges();
    EXPECT_EQ(std::ranges::count(ranges, "bytes=26-"), 1);
    EXPECT_EQ(reports, (Reports{{10, "Downloading " + a + "…"},
                                {30, "Downloading " + b + "…"},
                                {50, "Cached: " + c},
                                {75, "Installing " + a},
                                {81, "Installing " + b},
                                {88, "Installing " + c},
                                {100, "Ready."}}));
    EXPECT_EQ(readAll(cache() / fa.SHA256), big);
    EXPECT_EQ(readAll(at(a)), big);
    EXPECT_EQ(readAll(at(c)), big);
    EXPECT_EQ(readAll(at(b)), "pak");
    EXPECT_TRUE(partials().empty());

    // Everything cached: the next staging asks the server for nothing.
    ASSERT_TRUE(Cleanup());
    ASSERT_TRUE(Stage(game, manifestOf({fa, fb, fc}), {}));
    EXPECT_EQ(server_->requests().size(), requestsBefore + 3);
}

TEST_F(StageDownloadTest, FailedDownloadLeavesNoPartialNoEntryAndAnUntouchedGameFolder) {
    const std::string dest = std::string(kOrvexDir) + "/orvex.dll";
    const std::string body(4000, 'x');
    auto entry = [&](auto mutate) {
        ClientFile f = published(dest, body);
        mutate(f);
        return f;
    };
    struct Case {
        std::string name;
        ClientFile file;
        DownloadLimits limits;
        std::string want;
    } cases[] = {
        {"not found", entry([&](ClientFile& f) { f.URL = server_->url("/_test/status/404"); }), {},
         "Download failed for " + dest + ": HTTP 404"},
        {"wrong size", entry([](ClientFile& f) { f.Size += 1; }), {}, "Size mismatch for " + dest},
        {"wrong digest", entry([](ClientFile& f) { f.SHA256 = std::string(64, 'e'); }), {}, "SHA-256 mismatch for " + dest},
        {"body beyond the cap, size given", entry([](ClientFile&) {}), {1000, std::chrono::seconds(30)},
         "Size mismatch for " + dest},
        {"body beyond the cap, no size", entry([](ClientFile& f) { f.Size = 0; }), {1000, std::chrono::seconds(30)},
         "SHA-256 mismatch for " + dest},
    };
    for (const auto& c : cases) {
        // An earlier entry that downloads fine stays in the cache after the failure.
        const ClientFile ok = published("Phoenix/Binaries/Win64/dxgi.dll", "ok " + c.name);
        const auto before = tree(game);
        auto r = Stage(game, manifestOf({ok, c.file}), {}, {c.limits});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
        EXPECT_TRUE(partials().empty()) << c.name;
        EXPECT_FALSE(fs::exists(cache() / c.file.SHA256)) << c.name;
        EXPECT_TRUE(fs::exists(cache() / ok.SHA256)) << c.name;
        EXPECT_EQ(tree(game), before) << c.name;
        EXPECT_FALSE(fs::exists(state())) << c.name;
    }
}

// The downloads run side by side, so a later entry may fail (or succeed) before an earlier one
// ends: what is reported and kept is still what one download after another would give.
TEST_F(StageDownloadTest, TheFirstFailureInManifestOrderIsTheOneReported) {
    const std::string a = std::string(kOrvexDir) + "/a.pak", b = std::string(kOrvexDir) + "/b.pak";
    // A body that takes a while, so the entries behind it are likely done first.
    const std::string slowUrl = server_->url("/_test/slow?bytes=300000&chunk=30000&delay_ms=40");
    const std::string slowDigest = downloadHashed(slowUrl, dir_.path() / "slow.bin").value();
    const ClientFile slowGood{a, slowUrl, slowDigest, 300000};
    const ClientFile slowBad{a, slowUrl, std::string(64, 'd'), 300000};
    const ClientFile notFound{b, server_->url("/_test/status/404"), std::string(64, 'e'), 10};
    struct Case {
        std::string name;
        std::vector<ClientFile> files;  // the last one downloads fine, but is never kept
        std::string want;
        Reports reports;
        bool firstKept;
    } cases[] = {
        {"an earlier entry fails after a later one", {slowBad, notFound}, "SHA-256 mismatch for " + a,
         {{10, "Downloading " + a + "…"}}, false},
        {"a later failure waits for the earlier entry", {slowGood, notFound}, "Download failed for " + b + ": HTTP 404",
         {{10, "Downloading " + a + "…"}, {30, "Downloading " + b + "…"}}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        const ClientFile fine = published(std::string(kOrvexDir) + "/c.pak", "fine " + c.name);
        c.files.push_back(fine);
        const auto before = tree(game);
        reports.clear();
        auto r = Stage(game, manifestOf(c.files), recorder());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(reports, c.reports);
        EXPECT_TRUE(partials().empty());
        EXPECT_EQ(fs::exists(cache() / slowDigest), c.firstKept);
        EXPECT_FALSE(fs::exists(cache() / fine.SHA256)) << "an entry after the failure is not kept";
        EXPECT_EQ(tree(game), before);
        EXPECT_FALSE(fs::exists(state()));
    }
}

// A file the line cuts beyond its tries keeps its part in the cache folder, and the next
// staging of a manifest that still names it continues it with a Range request; while it runs,
// the transfer reports count the bytes to fetch and end with all of them there.
TEST_F(StageDownloadTest, ACutDownloadIsContinuedByTheNextStaging) {
    const std::string path = "/_test/faulty/300000";  // only this test asks for it
    // The body's digest, from a fetch of the same bytes in one go.
    const std::string sha = downloadHashed(server_->url("/_test/bytes/300000"), dir_.path() / "whole.bin").value();
    const ClientFile f{std::string(kOrvexDir) + "/big.pak", server_->url(path + "?fault=cut"), sha, 300000};
    DownloadLimits once;
    once.retries = 0;
    auto r = Stage(game, manifestOf({f}), {}, {once});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(partials(), std::vector<std::string>{sha + ".partial"});

    std::vector<TransferProgress> transfers;
    const ProgressFn progress = [&](const Progress& p) {
        if (p.transfer) transfers.push_back(*p.transfer);
    };
    ASSERT_TRUE(Stage(game, manifestOf({f}), progress));
    EXPECT_EQ(readAll(cache() / sha).size(), 300000u);
    EXPECT_TRUE(partials().empty());
    std::vector<std::string> ranges;
    const auto paths = server_->requests();
    const auto all = server_->ranges();
    for (size_t i = 0; i < paths.size(); ++i)
        if (paths[i] == path) ranges.push_back(all[i]);
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=150000-"}));
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.back().done, 300000u);
    EXPECT_EQ(transfers.back().total, 300000u);

    // A manifest that no longer names the entry takes a part of it away.
    ASSERT_TRUE(Cleanup());
    writeFile(cache() / (std::string(64, 'b') + ".partial"), "half");
    ASSERT_TRUE(Stage(game, manifestOf({f}), {}));
    EXPECT_TRUE(partials().empty());
}

// While a download waits for another try, the transfer reports say how long.
TEST_F(StageDownloadTest, AWaitForAnotherTryIsReported) {
    const std::string path = "/_test/faulty/1000?fault=503&after=1&n=" + std::to_string(counter_++);
    const std::string sha = downloadHashed(server_->url("/_test/bytes/1000"), dir_.path() / "whole.bin").value();
    std::vector<TransferProgress> transfers;
    const ProgressFn progress = [&](const Progress& p) {
        if (p.transfer) transfers.push_back(*p.transfer);
    };
    ASSERT_TRUE(Stage(game, manifestOf({{std::string(kOrvexDir) + "/x.pak", server_->url(path), sha, 1000}}), progress));
    EXPECT_TRUE(std::ranges::any_of(transfers, [](const TransferProgress& t) { return t.retryIn && *t.retryIn <= 1; }));
    EXPECT_FALSE(transfers.back().retryIn);
}

TEST_F(StageDownloadTest, DownloadFileStreamsUpToTheCapAndCreatesNothingOnABadStatus) {
    const fs::path dest = dir_.path() / "dl.bin";
    EXPECT_EQ(downloadFile(server_->url("/_test/status/404"), dest).error().message(), "HTTP 404");
    EXPECT_FALSE(fs::exists(dest));

    ASSERT_TRUE(downloadFile(server_->url("/_test/bytes/5000"), dest, {1000, std::chrono::seconds(30)}));
    EXPECT_EQ(fs::file_size(dest), 1000u);

    const std::string body = randomBytes(2 * 1024 * 1024 + 3, 9);
    const ClientFile f = published("x", body);
    writeFile(dest, std::string(3 * 1024 * 1024, 'o'));  // replaced whole
    EXPECT_EQ(downloadHashed(f.URL, dest).value(), f.SHA256);
    EXPECT_EQ(sha256File(dest).value(), f.SHA256);
    EXPECT_EQ(readAll(dest), body);

    ASSERT_TRUE(downloadFile(server_->url("/_test/echo-headers"), dest));
    EXPECT_NE(readAll(dest).find("Orvex-Launcher/0.1.0"), std::string::npos) << readAll(dest);
}

// ---- a staging killed midway ------------------------------------------------------------------

fs::path stageHelperExe() { return testing::buildPath(ORVEX_STAGE_HELPER_EXE); }

bool wasKilled(const testing::ProcessResult& r) {
#ifdef _WIN32
    return r.exitCode == 9;
#else
    return r.signal == 9;
#endif
}

// A realistic client laid out in the cache, and a game folder that already holds the game and a
// user's own files, some of them inside the client mod folder.
class CrashTest : public StageDownloadTest {
protected:
    void SetUp() override {
        StageDownloadTest::SetUp();
        writeFile(at(std::string(kOrvexDir) + "/notes.txt"), "the user's own notes");
        writeFile(at("Phoenix/Binaries/Win64/Mods/OtherMod/other.pak"), "another mod");
        std::vector<ClientFile> files{cached("Phoenix/Binaries/Win64/dxgi.dll", randomBytes(300000, 1)),
                                      cached(std::string(kOrvexDir) + "/orvex.dll", randomBytes(4 << 20, 2))};
        for (int i = 0; i < 12; ++i)
            files.push_back(cached(std::string(kOrvexDir) + "/data/chunk" + std::to_string(i) + ".pak",
                                   randomBytes(64 * 1024, 10 + i)));
        // In folders that staging creates outside the client mod folder.
        files.push_back(cached("Phoenix/Content/Paks/~mods/orvex.pak", randomBytes(1000, 30)));
        manifest = manifestOf(std::move(files));
        before = tree(game);
    }

    testing::ProcessResult runHelper(const ClientManifest& m, std::vector<std::string> args) {
        json::Value files = json::Value::array();
        for (const auto& f : m.Files)
            files.push_back({{"dest", f.Dest}, {"url", f.URL}, {"sha256", f.SHA256}, {"size", f.Size}});
        const fs::path manifestFile = dir_.path() / "manifest.json";
        writeFile(manifestFile, json::write(json::Value{{"version", m.Version}, {"files", files}}, 2));
        args.insert(args.begin(), {sys::toUtf8(dir_.path() / "appdata"), game, sys::toUtf8(manifestFile)});
        testing::ProcessOptions options;
        options.args = std::move(args);
        options.timeout = std::chrono::seconds(60);
        return testing::runProcess(stageHelperExe(), options);
    }

    ClientManifest manifest;
    std::map<std::string, std::string> before;
};

TEST_F(CrashTest, KilledAtChosenPointsLeavesNothingBehind) {
    const std::string last = manifest.Files.back().Dest;
    ClientManifest cold = manifest;  // the client file itself must come from the server, slowly
    cold.Files[1].URL = server_->url("/_test/slow?bytes=2097152&chunk=65536&delay_ms=20");
    cold.Files[1].SHA256 = std::string(64, 'd');
    struct Case {
        std::string name;
        const ClientManifest* m;
        std::vector<std::string> args;
        bool leavesFiles;  // whether the killed run left client files in the game folder
    } cases[] = {
        {"while downloading", &cold, {"--die-when-partial"}, false},
        {"before the first copy", &manifest, {"--die-at", "Installing " + manifest.Files[0].Dest}, false},
        {"midway through installing", &manifest, {"--die-at", "Installing " + manifest.Files[5].Dest}, true},
        {"before the last copy", &manifest, {"--die-at", "Installing " + last}, true},
        {"after the record", &manifest, {"--die-at", "Ready."}, true},
        {"after the connection file", &manifest, {"--die-after-cfg"}, true},
    };
    enum class Road { OrphanCleanup, NextStaging };
    for (const auto& c : cases)
        for (Road road : {Road::OrphanCleanup, Road::NextStaging}) {
            const std::string name = c.name + (road == Road::OrphanCleanup ? ", then orphan clean-up" : ", then staging");
            SCOPED_TRACE(name);
            const auto r = runHelper(*c.m, c.args);
            ASSERT_TRUE(wasKilled(r)) << "exit " << r.exitCode << "\n" << r.out << r.err;
            EXPECT_EQ(tree(game) != before, c.leavesFiles);
            if (road == Road::OrphanCleanup) {
                ASSERT_TRUE(CleanupOrphans(noGame).has_value());
            } else {
                // The next staging must not take the killed one's files for foreign ones.
                ASSERT_TRUE(Stage(game, manifest, {}));
                ASSERT_EQ(Cleanup().value(), true);
            }
            EXPECT_EQ(tree(game), before);
            EXPECT_FALSE(fs::exists(journal()));
            EXPECT_FALSE(fs::exists(*sidecarPath()));
        }
}

TEST_F(CrashTest, KilledAtAnyInstantLeavesNothingBehind) {
    for (int ms : {0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256}) {
        SCOPED_TRACE("killed after " + std::to_string(ms) + " ms");
        const auto r = runHelper(manifest, {"--die-after-ms", std::to_string(ms)});
        ASSERT_TRUE(wasKilled(r) || r.exitCode == 0) << "exit " << r.exitCode << "\n" << r.err;
        ASSERT_TRUE(CleanupOrphans(noGame).has_value());
        EXPECT_EQ(tree(game), before);
        EXPECT_FALSE(fs::exists(journal()));
    }
}

#ifndef _WIN32
// A disk that fills up midway through a copy: the half-written file goes with the roll-back.
TEST_F(CrashTest, DiskFullWhileInstallingRollsBackTheHalfWrittenFile) {
    const auto r = runHelper(manifest, {"--file-size-limit", std::to_string(1 << 20)});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Could not write to the game folder (")) << r.err;
    EXPECT_EQ(tree(game), before);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(*sidecarPath()));
}
#endif


// ---- records read back at a later start ---------------------------------------------------------

// A journal that cannot be read must not hold up the record's clean-up at every later start, and
// is kept for a look rather than lost.
TEST_F(SessionTest, ABrokenJournalIsSetAsideAndTheRecordStillCleanedUp) {
    const std::string dll = std::string(kOrvexDir) + "/orvex.dll";
    struct Case {
        std::string name;
        std::string journalText;
        std::string keptAs;
    } cases[] = {
        {"not JSON", "{not json", "staging.json.broken"},
        {"JSON of the wrong shape", R"({"files": "one"})", "staging.json.broken.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(at(dll), "x");
        ASSERT_TRUE(writeSidecar({1, "1.2.0", "2026-12-15T09:04:05Z", game, {dll}}));
        writeFile(journal(), c.journalText);

        ::testing::internal::CaptureStderr();
        const auto r = CleanupOrphans(noGame);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(*r);
        EXPECT_FALSE(fs::exists(at(dll)));
        EXPECT_FALSE(fs::exists(*sidecarPath()));
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_EQ(readAll(state() / c.keptAs), c.journalText);
        EXPECT_NE(log.find("cleanup: " + sys::toUtf8(journal()) + ": "), std::string::npos) << log;
        EXPECT_NE(log.find(sys::toUtf8(state() / c.keptAs)), std::string::npos) << log;
        EXPECT_EQ(CleanupOrphans(noGame).value(), false) << "nothing is left to trip a later start";
    }

    // Staging meets it first: it is set aside there too, not overwritten by the new journal.
    writeFile(journal(), "{not json either");
    ASSERT_TRUE(Stage(game, manifestOf({cached(dll, "client")}), {}));
    EXPECT_EQ(readAll(state() / "staging.json.broken.2"), "{not json either");
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(readAll(at(dll)), "client");
}

// The record and the journal are read back at every start; an entry that is absolute or climbs
// out of the game folder (a damaged or tampered file) is skipped and logged, never deleted.
TEST_F(SessionTest, UnsafePathsInTheRecordOrJournalAreNeverDeleted) {
    TempDir outside;
    const fs::path absoluteVictim = outside.path() / "victim.txt";
    const fs::path climbingVictim = dir_.path() / "beside-the-game.txt";
    const std::string absolute = sys::toUtf8(absoluteVictim), climbing = "../beside-the-game.txt";
    const std::string dll = std::string(kOrvexDir) + "/orvex.dll";
    const std::vector<std::string> listed{absolute, climbing, dll};
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::function<Result<bool>()> run;
    } cases[] = {
        {"the record, by the clean-up",
         [&] { ASSERT_TRUE(writeSidecar({1, "1.2.0", "2026-12-15T09:04:05Z", game, listed})); }, [] { return Cleanup(); }},
        {"the journal, by the orphan clean-up",
         [&] { writeFile(journal(), json::write(json::Value{{"game_root", game}, {"files", listed}}, 2)); },
         [] { return CleanupOrphans(noGame); }},
        {"the replaced record, by the next staging",
         [&] { ASSERT_TRUE(writeSidecar({1, "1.1.0", "2026-01-01T00:00:00Z", game, listed})); },
         [&]() -> Result<bool> {
             TRY(Stage(game, manifestOf({cached("Phoenix/Binaries/Win64/dxgi.dll", "proxy")}), {}));
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(absoluteVictim, "not the launcher's");
        writeFile(climbingVictim, "not the launcher's either");
        writeFile(at(dll), "the launcher's");
        c.arrange();

        ::testing::internal::CaptureStderr();
        const auto r = c.run();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(readAll(absoluteVictim), "not the launcher's");
        EXPECT_EQ(readAll(climbingVictim), "not the launcher's either");
        EXPECT_FALSE(fs::exists(at(dll))) << "the safe entry still goes";
        EXPECT_NE(log.find("cleanup: " + absolute + ": unsafe path in record"), std::string::npos) << log;
        EXPECT_NE(log.find("cleanup: " + climbing + ": unsafe path in record"), std::string::npos) << log;
        (void)Cleanup();
    }
}

#ifndef _WIN32
// A Linux folder name is bytes and need not be UTF-8. The record stays valid JSON and still names
// that very folder, so the clean-up finds the files, also those of a staging killed midway.
TEST_F(SessionTest, AGameFolderWhoseNameIsNotUtf8ReadsBackAsTheSameFolder) {
    const std::string root = sys::toUtf8(dir_.path()) + "/Hogwarts \xff\xfe Legacy 100%";
    const std::string dll = std::string(kOrvexDir) + "/orvex.dll", pak = std::string(kOrvexDir) + "/client.pak";
    fs::create_directories(gamePath(root, "Phoenix/Binaries/Win64/Mods"));
    const auto before = tree(sys::u8path(root));
    const ClientManifest m = manifestOf({cached(dll, "client"), cached(pak, "pak")});

    ASSERT_TRUE(Stage(root, m, {}));
    EXPECT_TRUE(json::parse(readAll(*sidecarPath()))) << readAll(*sidecarPath());
    auto record = readSidecar();
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_TRUE(*record);
    EXPECT_EQ((*record)->GameRoot, root);
    ASSERT_TRUE(TrackExtraFile("Phoenix/Binaries/Win64/orvex-client.cfg"));
    EXPECT_EQ(readSidecar().value()->GameRoot, root) << "a rewrite keeps it";
    EXPECT_EQ(CleanupOrphans(noGame).value(), true);
    EXPECT_EQ(tree(sys::u8path(root)), before);

    // A staging killed after its first copy leaves its journal for the next start.
    const fs::path manifestFile = dir_.path() / "manifest.json";
    json::Value files = json::Value::array();
    for (const auto& f : m.Files) files.push_back({{"dest", f.Dest}, {"url", f.URL}, {"sha256", f.SHA256}, {"size", f.Size}});
    writeFile(manifestFile, json::write(json::Value{{"version", m.Version}, {"files", files}}, 2));
    testing::ProcessOptions options;
    options.args = {sys::toUtf8(dir_.path() / "appdata"), root, sys::toUtf8(manifestFile), "--die-at", "Installing " + pak};
    const auto killed = testing::runProcess(stageHelperExe(), options);
    ASSERT_TRUE(wasKilled(killed)) << killed.exitCode << "\n" << killed.err;
    ASSERT_TRUE(fs::exists(gamePath(root, dll)));
    EXPECT_TRUE(json::parse(readAll(journal()))) << readAll(journal());
    EXPECT_EQ(CleanupOrphans(noGame).value(), true);
    EXPECT_EQ(tree(sys::u8path(root)), before);
    EXPECT_FALSE(fs::exists(journal()));
}
#endif

}  // namespace
}  // namespace orvex
