// The headless road as a user runs it: the real launcher against a loopback HTTPS content
// service on the build-time content host, serving a channel made by orvex-publish, with a fake
// Steam library in a temporary home, a fake steam:// handler and a fake game process.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "buildinfo.h"
#include "app/config.h"
#include "devserve/devserver.h"
#include "support/contenthost.h"
#include "support/fakegame.h"
#include "support/fakesteam.h"
#include "app/headless.h"
#include "session/session.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "platform/sys.h"
#include "support/tempdir.h"
#include "support/watch_linux.h"
#include "support/wait.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::launcherExe;
using orvex::testing::ProcessOptions;
using orvex::testing::ProcessResult;
using orvex::testing::readAll;
using orvex::testing::runProcess;
using orvex::testing::snapshotTree;
using orvex::testing::startProcess;
using orvex::testing::TempDir;
using orvex::testing::Tree;
using orvex::testing::waitUntil;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

bool contains(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

std::string sha256Of(const fs::path& p) {
    auto d = sha256File(p);
    return d ? *d : std::string();
}

// ---- the world of one test ----------------------------------------------------------------------

struct ClientSource {
    std::string dest;
    std::string content;
};

// The client of the "release" channel: files in the client mod folder and one beside the game's
// binaries, so both the pruning and the plain removal are exercised.
std::vector<ClientSource> smallClient() {
    return {
        {"Phoenix/Binaries/Win64/Mods/Orvex/OrvexClient.dll", "orvex client library\n"},
        {"Phoenix/Binaries/Win64/Mods/Orvex/data/lang/en.json", R"({"hello":"Hello, wizard"})"},
        {"Phoenix/Binaries/Win64/orvex_loader.dll", std::string(70000, 'L')},
    };
}

class HeadlessProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        gameRoot = orvex::testing::makeFakeGameInstall(box.home() / ".steam/steam");
        // What the player had there before: game data and another mod beside Orvex.
        tmp.write("home/.steam/steam/steamapps/common/Hogwarts Legacy/Phoenix/Content/Paks/pakchunk0.pak", "game data");
        tmp.write("home/.steam/steam/steamapps/common/Hogwarts Legacy/Phoenix/Binaries/Win64/Mods/OtherMod/other.dll",
                  "someone else's mod");
        fs::create_directories(tmp / "work");
        startServer();
    }

    // Publishes `files` as the channel's client with orvex-publish into the served tree.
    // `extra` are further switches (the signing ones).
    void publish(const std::string& channel, const std::vector<ClientSource>& files, const std::string& version,
                 const std::vector<std::string>& extra = {}) {
        const std::string src = "client-src-" + channel;
        for (const auto& f : files) tmp.write(src + "/" + f.dest, f.content);
        ProcessOptions o;
        o.args = {"client", "--out", (tmp / "content").string(), "--channel", channel, "--base-url",
                  "https://" + std::string(buildinfo::contentHost), "--from", (tmp / src).string(), "--version", version};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        const ProcessResult r = runProcess(ORVEX_PUBLISH_EXE, o);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    void startServer() {
        auto s = testing::startContentHost(tmp / "content");
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }

    static int contentPort() { return testing::contentHostPort(); }

    // Registers the fake Steam: a steam:// handler that starts the fake game for `lifetime`.
    void installFakeSteam(std::chrono::milliseconds lifetime) {
        steam = std::make_unique<orvex::testing::FakeSteam>(tmp / "steam", lifetime);
    }

    ProcessOptions options(std::vector<std::string> args) const {
        ProcessOptions o;
        o.args = std::move(args);
        o.workingDir = tmp / "work";
        // Without a fake Steam, nothing claims steam:// links.
        o.env = box.environment();
        if (steam)
            for (const auto& [k, v] : steam->environment()) o.env[k] = v;
        for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"})
            o.env[n] = std::nullopt;
        o.timeout = 60s;
        return o;
    }

    ProcessResult run(std::vector<std::string> args) { return runProcess(launcherExe(), options(std::move(args))); }

    std::string log() const { return readAll(box.dataDir() / "launcher.log"); }
    fs::path cache() const { return box.dataDir() / "cache"; }
    fs::path record() const { return box.dataDir() / "state/staged.json"; }
    std::vector<orvex::testing::FakeSteam::Launch> launched() const {
        return steam ? steam->launches() : std::vector<orvex::testing::FakeSteam::Launch>{};
    }

    // The game folder as it should look while the client is staged.
    Tree withClient(Tree t, const std::vector<ClientSource>& files) const {
        for (const auto& f : files) {
            t[f.dest] = f.content;
            for (fs::path p = fs::path(f.dest).parent_path(); !p.empty(); p = p.parent_path())
                t.emplace(p.generic_string(), "<dir>");
        }
        return t;
    }

    TempDir tmp;
    orvex::testing::Sandbox box{tmp.path()};  // home/, appdata/ and empty desktop folders in tmp
    fs::path gameRoot;
    std::unique_ptr<devserve::DevServer> server;
    std::unique_ptr<orvex::testing::FakeSteam> steam;
};

// The progress lines of staging three files, each fetched or found in the cache.
std::string progressLines(const std::vector<ClientSource>& files, CacheState state) {
    EXPECT_EQ(files.size(), 3u);
    const int fetch[] = {10, 30, 50}, install[] = {75, 81, 88};
    std::string out;
    for (std::size_t i = 0; i < 3; ++i)
        out += state == CacheState::Cached ? progressLine(fetch[i], "Cached: " + files[i].dest)
                                           : progressLine(fetch[i], "Downloading " + files[i].dest + "…");
    for (std::size_t j = 0; j < 3; ++j) out += progressLine(install[j], "Installing " + files[j].dest);
    return out + progressLine(100, "Ready.");
}

const std::string banner = "Orvex Launcher v0.1.0\n";

TEST_F(HeadlessProcessTest, FullSessionStagesLaunchesWaitsAndLeavesTheGameFolderAsItWas) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(1500ms);
    const Tree before = snapshotTree(gameRoot);

    const ProcessResult r = run({"--headless"});

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, banner + "[headless] channel = release\n" + progressLines(client, CacheState::Download) +
                         "[headless] launched; sleeping until HL exits to clean up\n");
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_FALSE(fs::exists(record()));
    ASSERT_EQ(launched().size(), 1u);
    EXPECT_EQ(launched()[0].uri, "steam://rungameid/990080");
    for (const auto& f : client) EXPECT_EQ(readAll(cache() / sha256Of(tmp / ("client-src-release/" + f.dest))), f.content);
    EXPECT_FALSE(contains(log(), "cleanup")) << log();
    EXPECT_FALSE(contains(log(), "wait-for-exit")) << log();
    // The output lines are not logged; the logger's own lines are.
    EXPECT_FALSE(contains(log(), "[headless]"));
    EXPECT_TRUE(contains(log(), "config loaded: channel=release install_path_set=false"));
}

// A player whose game sits on a second drive: Steam (native, with its usual ~/.steam links) holds
// no game, but its list of libraries names the drive's library, which does.
TEST_F(HeadlessProcessTest, GameOnlyInASecondaryLibraryIsFoundStagedAndCleanedUp) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    const fs::path player = tmp / "player";
    const fs::path steamRoot = player / ".local/share/Steam";
    const fs::path library = tmp / "mnt/games/SteamLibrary";
    const fs::path game = orvex::testing::makeFakeGameInstall(library);
    tmp.write("mnt/games/SteamLibrary/steamapps/common/Hogwarts Legacy/Phoenix/Content/Paks/pakchunk0.pak", "game data");
    tmp.write("mnt/games/SteamLibrary/steamapps/common/Hogwarts Legacy/Phoenix/Binaries/Win64/Mods/OtherMod/other.dll",
              "someone else's mod");
    tmp.write("mnt/games/SteamLibrary/steamapps/appmanifest_990080.acf",
              "\"AppState\"\n{\n\t\"appid\"\t\t\"990080\"\n\t\"name\"\t\t\"Hogwarts Legacy\"\n"
              "\t\"installdir\"\t\t\"Hogwarts Legacy\"\n}\n");
    const std::string listFile = (steamRoot / "steamapps/libraryfolders.vdf").string();
    tmp.write(fs::relative(listFile, tmp.path()).string(),
              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steamRoot.string() +
                  "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"376207845\"\n\t\t}\n\t}\n"
                  "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() +
                  "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"990080\"\t\t\"85318272634\"\n\t\t}\n\t}\n}\n");
    fs::create_directories(steamRoot / "steamapps/common");
    fs::create_directories(player / ".steam");
    fs::create_directory_symlink(steamRoot, player / ".steam/root");
    fs::create_directory_symlink(steamRoot, player / ".steam/steam");
    const Tree before = snapshotTree(game);
    const auto runAs = [&](std::vector<std::string> args) {
        ProcessOptions o = options(std::move(args));
        o.env["HOME"] = player.string();
        return runProcess(launcherExe(), o);
    };

    const ProcessResult staged = runAs({"-headless", "-sync-only"});

    ASSERT_EQ(staged.exitCode, 0) << staged.out << staged.err;
    EXPECT_EQ(staged.out, banner + "[headless] channel = release\n" + progressLines(client, CacheState::Download) +
                              "[headless] --sync-only: stage complete; skipping launch\n");
    EXPECT_EQ(snapshotTree(game), withClient(before, client));
    auto record = decodeSidecar(readAll(this->record()));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->GameRoot, game.string());
    const std::string found = "game discovery: found at " + game.string() + " (a library listed in " + listFile + ")\n";
    EXPECT_TRUE(contains(staged.err, found)) << staged.err;
    EXPECT_TRUE(contains(log(), found)) << log();

    // A whole session there: the game starts and the folder ends as it began.
    installFakeSteam(1500ms);
    const ProcessResult played = runAs({"-headless"});
    ASSERT_EQ(played.exitCode, 0) << played.out << played.err;
    EXPECT_EQ(played.out, banner + "[headless] channel = release\n" + progressLines(client, CacheState::Cached) +
                              "[headless] launched; sleeping until HL exits to clean up\n");
    ASSERT_EQ(launched().size(), 1u);
    EXPECT_EQ(snapshotTree(game), before);
    EXPECT_FALSE(fs::exists(this->record()));
}

TEST_F(HeadlessProcessTest, ChannelFromSettingsOrSwitch) {
    publish("dev", {{"Phoenix/Binaries/Win64/Mods/Orvex/dev.dll", "dev build"}}, "2.0.0-dev");
    tmp.write("work/orvex-launcher.json", R"({"channel":"dev","install_path":"/nowhere"})");
    for (std::vector<std::string> args : {std::vector<std::string>{"--headless", "--sync-only"},
                                          {"--headless", "--sync-only", "--channel", "dev"}}) {
        const ProcessResult r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(banner + "[headless] channel = dev\n")) << r.out;
        EXPECT_EQ(readAll(gameRoot / "Phoenix/Binaries/Win64/Mods/Orvex/dev.dll"), "dev build");
    }
    EXPECT_EQ(readAll(tmp / "work/orvex-launcher.json"), R"({"channel":"dev","install_path":"/nowhere"})")
        << "the headless road never saves the settings";
}

TEST_F(HeadlessProcessTest, SyncOnlyLeavesTheFilesStagedAndRecorded) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(1500ms);
    const Tree before = snapshotTree(gameRoot);

    const ProcessResult r = run({"-headless", "-sync-only"});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, banner + "[headless] channel = release\n" + progressLines(client, CacheState::Download) +
                         "[headless] --sync-only: stage complete; skipping launch\n");
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before, client));
    EXPECT_TRUE(launched().empty()) << "the game is not started";
    auto staged = decodeSidecar(readAll(record()));
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->ManifestVersion, "1.0.0");
    EXPECT_EQ(staged->GameRoot, gameRoot.string());
    EXPECT_EQ(staged->Files, (std::vector<std::string>{client[0].dest, client[1].dest, client[2].dest}));

    // A second run finds its own files in the way and every file in the cache: one request, the
    // manifest's.
    const std::size_t requestsBefore = server->requests().size();
    const ProcessResult again = run({"-headless", "-sync-only"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, banner + "[headless] channel = release\n" + progressLines(client, CacheState::Cached) +
                             "[headless] --sync-only: stage complete; skipping launch\n");
    EXPECT_EQ(server->requests().size(), requestsBefore + 1);
    EXPECT_EQ(server->requests().back(), "/client/release/manifest.json");
}

TEST_F(HeadlessProcessTest, VerifyClearsTheCacheAndFetchesEverythingAgain) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    ASSERT_EQ(run({"-headless", "-sync-only"}).exitCode, 0);
    // A present entry is trusted as it is; only --verify gets past a damaged one.
    const fs::path damaged = cache() / sha256Of(tmp / ("client-src-release/" + client[0].dest));
    ASSERT_TRUE(fs::exists(damaged));
    tmp.write(fs::relative(damaged, tmp.path()).generic_string(), "damaged");
    tmp.write("appdata/Orvex/cache/stray", "left by someone");

    const ProcessResult r = run({"-headless", "-sync-only", "-verify"});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, banner + "[headless] channel = release\n" + progressLines(client, CacheState::Download) +
                         "[headless] --sync-only: stage complete; skipping launch\n");
    const std::string line = "[headless] --verify: clearing cache at " + cache().string() + "\n";
    EXPECT_TRUE(contains(r.err, line)) << r.err;
    EXPECT_TRUE(contains(log(), line)) << "a log line, also in the log file";
    EXPECT_EQ(readAll(gameRoot / client[0].dest), client[0].content);
    EXPECT_EQ(readAll(damaged), client[0].content);
    EXPECT_FALSE(fs::exists(cache() / "stray"));
}

TEST_F(HeadlessProcessTest, VerifyWithoutACacheFolderStillLogsAndGoesOn) {
    publish("release", smallClient(), "1.0.0");
    ASSERT_FALSE(fs::exists(cache()));
    const ProcessResult r = run({"-headless", "-sync-only", "-verify"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "[headless] --verify: clearing cache at " + cache().string() + "\n")) << r.err;
    EXPECT_TRUE(r.out.ends_with("[headless] --sync-only: stage complete; skipping launch\n"));
}

TEST_F(HeadlessProcessTest, DryRunListsWhatStagingWouldDownloadAndTouchesNothing) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    auto manifest = FetchClientManifest("release");
    ASSERT_TRUE(manifest) << manifest.error().message();
    ASSERT_EQ(manifest->Files.size(), client.size());
    const Tree gameBefore = snapshotTree(gameRoot);
    const auto listing = [&](std::vector<CacheState> states) {
        std::string out = banner + "[headless] channel = release\n[dry-run] manifest version 1.0.0, 3 files\n";
        for (std::size_t i = 0; i < states.size(); ++i) out += dryRunLine(manifest->Files[i], states[i]);
        return out;
    };
    using enum CacheState;

    // Nothing cached yet; --verify and --sync-only change nothing about a dry run.
    const std::size_t requestsBefore = server->requests().size();
    const ProcessResult fresh = run({"-headless", "-dry-run", "-verify", "-sync-only"});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_EQ(fresh.out, listing({Download, Download, Download}));
    EXPECT_FALSE(contains(fresh.err, "--verify"));
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(server->requests().size(), requestsBefore + 1) << "nothing downloaded";
    EXPECT_EQ(server->requests().back(), "/client/release/manifest.json");
    EXPECT_EQ(snapshotTree(gameRoot), gameBefore);

    // Everything cached, then one entry gone: the cache is only looked at, never changed.
    ASSERT_EQ(run({"-headless", "-sync-only"}).exitCode, 0);
    ASSERT_EQ(run({"-headless", "-sync-only"}).exitCode, 0);
    fs::remove(cache() / manifest->Files[1].SHA256);
    const Tree cacheBefore = snapshotTree(cache());
    const Tree stagedBefore = snapshotTree(gameRoot);
    const ProcessResult mixed = run({"-headless", "-dry-run", "-verify"});
    ASSERT_EQ(mixed.exitCode, 0) << mixed.err;
    EXPECT_EQ(mixed.out, listing({Cached, Download, Cached}));
    EXPECT_EQ(snapshotTree(cache()), cacheBefore);
    EXPECT_EQ(snapshotTree(gameRoot), stagedBefore);
    EXPECT_TRUE(fs::exists(record()));
}

TEST_F(HeadlessProcessTest, DryRunOfOddManifests) {
    const std::string digest(64, 'a');
    tmp.write("appdata/Orvex/cache/" + digest, "x");
    tmp.write("appdata/Orvex/x", "outside the cache");
    struct Case {
        const char* name;
        const char* manifest;
        const char* want;  // after the channel line
    };
    const Case cases[] = {
        {"no files", R"({"version":"0.0.1","files":[]})", "[dry-run] manifest version 0.0.1, 0 files\n"},
        {"digests staging would refuse",
         R"({"version":"3","files":[
              {"dest":"a.dll","url":"https://localhost/a","sha256":"../x","size":1},
              {"dest":"b.dll","url":"https://localhost/b","sha256":"abc","size":1234},
              {"dest":"c.dll","url":"https://localhost/c","sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","size":5}]})",
         "[dry-run] manifest version 3, 3 files\n"
         "  DOWNLOAD             1  ../x…  →  a.dll\n"
         "  DOWNLOAD          1234  abc…  →  b.dll\n"
         "  CACHED               5  aaaaaaaaaaaa…  →  c.dll\n"},
    };
    for (const Case& c : cases) {
        tmp.write("content/client/odd/manifest.json", c.manifest);
        const ProcessResult r = run({"-headless", "-dry-run", "-channel", "odd"});
        EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_EQ(r.out, banner + "[headless] channel = odd\n" + c.want) << c.name;
    }
}

TEST_F(HeadlessProcessTest, FailuresBeforeStagingStopWithTheirLineAndChangeNothing) {
    publish("release", smallClient(), "1.0.0");
    const std::string missing404 =
        "HTTP 404 for https://localhost:" + std::to_string(contentPort()) + "/client/gone/manifest.json";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string errLine;
    };
    const Case cases[] = {
        {"game not found", {"-headless"}, {{"HOME", (tmp / "work").string()}}, "[headless] Hogwarts Legacy not found"},
        {"manifest fetch fails", {"-headless", "-channel", "gone"}, {}, "[headless] manifest fetch failed: " + missing404},
        {"dry run: manifest fetch fails", {"-headless", "-dry-run", "-channel", "gone"}, {},
         "[dry-run] manifest fetch failed: " + missing404},
        {"dry run: no data folder",
         {"-headless", "-dry-run"},
         {{"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
         "[dry-run] cache dir: LOCALAPPDATA not set"},
    };
    const Tree before = snapshotTree(gameRoot);
    for (const Case& c : cases) {
        ProcessOptions o = options(c.args);
        for (const auto& [k, v] : c.env) o.env[k] = v;
        const ProcessResult r = runProcess(launcherExe(), o);
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with("\n" + c.errLine + "\n")) << c.name << "\n" << r.err;
        EXPECT_TRUE(lines(r.out).back().starts_with("[headless] channel = ")) << c.name << "\n" << r.out;
        EXPECT_FALSE(contains(log(), c.errLine)) << c.name << ": output lines do not reach the log file";
        EXPECT_EQ(snapshotTree(gameRoot), before) << c.name;
        EXPECT_FALSE(fs::exists(cache())) << c.name;
    }
}

TEST_F(HeadlessProcessTest, StagingFailureLeavesTheForeignFileAndDownloadsNothing) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(1500ms);
    const fs::path foreign = gameRoot / client[2].dest;
    tmp.write(fs::relative(foreign, tmp.path()).string(), "the player's own file");
    const Tree before = snapshotTree(gameRoot);

    const ProcessResult r = run({"-headless"});

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with("\n[headless] stage failed: A file already exists at:\n  " + foreign.string() +
                                "\n\nOrvex will not overwrite files it didn't place. Move it aside and try again.\n"))
        << r.err;
    EXPECT_EQ(r.out, banner + "[headless] channel = release\n");
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_EQ(server->requests(), std::vector<std::string>{"/client/release/manifest.json"});
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(launched().empty());
}

TEST_F(HeadlessProcessTest, LaunchFailureLeavesTheFilesStagedForTheNextCleanUp) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    const Tree before = snapshotTree(gameRoot);

    const ProcessResult r = run({"-headless"});  // no steam:// handler registered

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.ends_with(progressLine(100, "Ready."))) << r.out;
    EXPECT_TRUE(contains(r.err, "\n[headless] launch failed: steam launch failed: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before, client));
    EXPECT_TRUE(fs::exists(record()));
}

TEST_F(HeadlessProcessTest, CleanUpFailureIsLoggedAndTheRunStillSucceeds) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(2000ms);
    orvex::testing::ChildProcess p = startProcess(launcherExe(), options({"-headless"}));
    ASSERT_TRUE(p.waitForOutput("[headless] launched; sleeping until HL exits to clean up\n", 30s));
    tmp.write(fs::relative(record(), tmp.path()).string(), "{ broken");  // while the game runs

    const ProcessResult r = p.wait(30s);

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(contains(r.err, " [headless] cleanup: json: ")) << r.err;
    EXPECT_TRUE(contains(log(), " [headless] cleanup: json: "));
    EXPECT_TRUE(fs::exists(gameRoot / client[0].dest)) << "what the clean-up could not remove stays";
}

// ---- one launcher per data folder ----------------------------------------------------------------

// A second start beside a launcher that waits for its game stops before it touches anything: no
// clean-up under the running game, no staging over its files, no download, no second launch.
TEST_F(HeadlessProcessTest, SecondStartBesideARunningLauncherChangesNothing) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(1min);
    const Tree before = snapshotTree(gameRoot);
    orvex::testing::ChildProcess first = startProcess(launcherExe(), options({"-headless"}));
    ASSERT_TRUE(first.waitForOutput("[headless] launched; sleeping until HL exits to clean up\n", 30s));
    const Tree staged = snapshotTree(gameRoot);
    ASSERT_EQ(staged, withClient(before, client));
    const std::string recorded = readAll(record());
    const Tree cached = snapshotTree(cache());
    const size_t requests = server->requests().size();

    const ProcessResult headless = run({"-headless"});
    EXPECT_EQ(headless.exitCode, 1);
    EXPECT_EQ(headless.err, fmt::format("Orvex is already running (pid {}) — close it first\n", first.pid()));
    EXPECT_EQ(headless.out, "");

    // The window road: no display here, and the running launcher has no window to bring up.
    const ProcessResult window = run({});
    EXPECT_EQ(window.exitCode, 0) << window.err;
    EXPECT_TRUE(contains(window.err, fmt::format(" instance lock: another launcher is running (pid {}) without a window\n",
                                                 first.pid())))
        << window.err;

    EXPECT_EQ(snapshotTree(gameRoot), staged);
    EXPECT_EQ(readAll(record()), recorded);
    EXPECT_EQ(snapshotTree(cache()), cached);
    EXPECT_EQ(server->requests().size(), requests) << "nothing downloaded";
    // The launcher's line comes as soon as it has handed the link over; Steam notes the launch
    // a moment later.
    ASSERT_EQ(steam->waitForLaunches(1, 30s).size(), 1u) << "Steam never saw the launch";
    ASSERT_EQ(launched().size(), 1u);

    // The game closes once the first launcher watches it; ended sooner, it would wait its whole
    // start limit for a game it never saw.
    ASSERT_TRUE(orvex::testing::waitUntil(
        [&] { return orvex::testing::holdsHandleOn(static_cast<pid_t>(first.pid()), launched()[0].pid); }, 30s))
        << "the first launcher never saw its game";
    steam->endGames();
    const ProcessResult firstEnd = first.wait(30s);
    EXPECT_EQ(firstEnd.exitCode, 0) << firstEnd.err;
    EXPECT_EQ(snapshotTree(gameRoot), before) << "the first launcher cleaned up after its game";
}

// ---- the game is slow to appear ----------------------------------------------------------------
// On Linux Steam runs the game under `reaper SteamLaunch AppId=990080 -- …`, which under Proton is
// there long before the game's own process. The start limit is a parameter, so this runs the
// driver in the test process, with a limit far shorter than the time Steam takes here.

TEST_F(HeadlessProcessTest, GameSlowToAppearIsAwaitedWhileSteamPreparesIt) {
    struct Case {
        const char* name;
        bool gameComes;
        const char* wantLog;
    };
    const Case cases[] = {
        {"the game comes up at last", true, nullptr},
        {"Steam's launch ends without the game", false, " wait-for-exit: game never appeared; Steam's launch of it has ended\n"},
    };
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    // Steam takes the link; the launch under way is the reaper below.
    tmp.write("xdg/data/applications/orvex-fake-steam.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake Steam\nNoDisplay=true\n"
              "MimeType=x-scheme-handler/steam;\nExec=/bin/true %u\n");
    tmp.write("xdg/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/steam=orvex-fake-steam.desktop\n");
    const Tree before = snapshotTree(gameRoot);
    box.useInThisProcess();
    constexpr auto limit = 1s;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reaper waits until the test says "go", then runs the game (when it comes) and ends
        // with it.
        const fs::path go = tmp / "go", games = tmp / "games.txt";
        fs::remove(go);
        fs::remove(games);
        const std::string game = c.gameComes ? "(exec -a 'Z:\\HogwartsLegacy-Win64-Shipping.exe' '" +
                                                   orvex::testing::fakeGameExe().string() + "' --live-ms 1000 --record '" +
                                                   games.string() + "')"
                                             : "true";
        ProcessOptions ro;
        ro.argv0 = "/home/player/.local/share/Steam/ubuntu12_32/reaper";
        ro.args = {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; " + game, "reaper", "SteamLaunch",
                   "AppId=990080", "--", "proton", "waitforexitandrun"};
        orvex::testing::ChildProcess reaper = startProcess("/bin/bash", ro);

        // Once the limit has long passed, Steam is done preparing.
        std::atomic<bool> returned{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread steam([&] {
            waitUntil([&] { return returned.load() || std::chrono::steady_clock::now() - start > 3 * limit; }, 60s);
            tmp.write("go", "");
        });
        Config config;
        config.Channel = "release";
        HeadlessOptions o;
        o.gameStartLimit = limit;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = runHeadless(config, o);
        returned = true;
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        steam.join();

        EXPECT_EQ(status, 0) << err;
        EXPECT_TRUE(contains(err, " wait-for-exit: Steam is still preparing the game after 1s; waiting for it up to 15m0s\n"))
            << err;
        if (c.wantLog) EXPECT_TRUE(contains(err, c.wantLog)) << err;
        else EXPECT_FALSE(contains(err, "never appeared")) << err;
        if (c.gameComes) {
            const std::string recordedGame = readAll(games);
            ASSERT_FALSE(recordedGame.empty()) << "the game came up";
            const std::string pid = recordedGame.substr(0, recordedGame.find('\t'));
            EXPECT_TRUE(readAll("/proc/" + pid + "/cmdline").empty()) << "the clean-up waited for the game to end";
        }
        EXPECT_EQ(snapshotTree(gameRoot), before);
        EXPECT_FALSE(fs::exists(record()));
        (void)reaper.wait(30s);
    }
}

// ---- crash safety ------------------------------------------------------------------------------

// A build pinned to the test key "a" stages only from a client manifest that key signed; every
// refusal stops before anything is downloaded or placed. A build without keys says at start that
// it checks nothing.
TEST_F(HeadlessProcessTest, PinnedBuildStagesOnlyFromSignedManifests) {
    const std::string keys = std::string(ORVEX_TEST_SIGNATURES_DIR) + "/keys/";
    const std::vector<ClientSource> client = smallClient();
    const std::string url =
        "https://localhost:" + std::to_string(contentPort()) + "/client/release/manifest.json";
    const fs::path manifest = tmp / "content/client/release/manifest.json";
    const auto pinned = [&](std::vector<std::string> args) {
        return runProcess(ORVEX_PINNED_LAUNCHER_EXE, options(std::move(args)));
    };
    const Tree before = snapshotTree(gameRoot);
    const auto refused = [&](const char* name, const std::string& reason) {
        const ProcessResult r = pinned({"-headless", "-sync-only"});
        EXPECT_EQ(r.exitCode, 1) << name << "\n" << r.err;
        EXPECT_TRUE(r.err.ends_with("[headless] manifest fetch failed: signature check failed for " + url + ": " +
                                    reason + "\n"))
            << name << "\n" << r.err;
        EXPECT_EQ(snapshotTree(gameRoot), before) << name;
        EXPECT_FALSE(fs::exists(cache())) << name;
    };

    publish("release", client, "1.0.0");  // unsigned
    refused("unsigned", "no signature");
    publish("release", client, "1.0.0", {"--key", keys + "stranger.key"});
    refused("signed by another key", "no valid signature by a pinned key");
    publish("release", client, "1.0.0", {"--key", keys + "a.key", "--expires", "2001-01-01T00:00:00Z"});
    refused("expired", "expired");
    publish("release", client, "1.0.0", {"--key", keys + "a.key"});
    std::string bytes = readAll(manifest);
    ASSERT_TRUE(sys::writeFileReplacing(manifest, bytes + " ", 0644));
    refused("tampered", "document does not match its signature");
    ASSERT_TRUE(sys::writeFileReplacing(manifest, bytes, 0644));

    const ProcessResult ok = pinned({"-headless", "-sync-only"});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before, client));
    EXPECT_TRUE(contains(log(), "signature check: documents must be signed by one of 1 pinned publisher key(s)"));

    // A replay of an earlier signed manifest (seq 1; the counter beside the tree is past it).
    publish("release", client, "1.0.0", {"--key", keys + "a.key", "--seq", "1"});
    const ProcessResult replay = pinned({"-headless", "-dry-run"});
    EXPECT_EQ(replay.exitCode, 1);
    EXPECT_TRUE(replay.err.ends_with("signature check failed for " + url + ": older than one already seen\n")) << replay.err;

    // The build without keys takes the unsigned tree and says so.
    publish("release", client, "1.0.0");
    fs::remove(manifest.string() + ".sig");
    EXPECT_EQ(run({"-headless", "-dry-run"}).exitCode, 0);
    EXPECT_TRUE(contains(log(), "signature check: this build pins no publisher key; documents are not signature-checked"));
}

class HeadlessCrashTest : public HeadlessProcessTest {
protected:
    // The next start in window mode: its orphan clean-up runs before the window, which cannot
    // open here (no display), so the run ends there.
    ProcessResult startInWindowMode() {
        ProcessResult r = runProcess(launcherExe(), options({}));
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    static std::string removedLine() { return "orphan cleanup: removed staged files from previous session"; }
};

TEST_F(HeadlessCrashTest, KilledDuringADownload) {
    auto client = smallClient();
    publish("release", client, "1.0.0");
    // The last file comes from a route that sends a little and then stalls until the server stops.
    server->raw().Get("/stall/big.pak", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [this](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write("partial", 7);
                                     server->waitFor(2min);
                                     return false;
                                 });
    });
    const fs::path manifestPath = tmp / "content/client/release/manifest.json";
    auto manifest = json::parse(readAll(manifestPath));
    ASSERT_TRUE(manifest);
    (*manifest)["files"][2]["url"] = "https://localhost:" + std::to_string(contentPort()) + "/stall/big.pak";
    (*manifest)["files"][2]["size"] = 1 << 20;
    (*manifest)["files"][2]["sha256"] = std::string(64, 'b');
    tmp.write(fs::relative(manifestPath, tmp.path()).string(), json::write(*manifest, 2));
    installFakeSteam(1500ms);
    const Tree before = snapshotTree(gameRoot);

    orvex::testing::ChildProcess p = startProcess(launcherExe(), options({"-headless"}));
    ASSERT_TRUE(p.waitForOutput("Downloading " + client[2].dest + "…\n", 30s));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(cache() / (std::string(64, 'b') + ".partial")); }, 30s))
        << "the download is under way";
    p.kill();
    (void)p.wait(10s);

    EXPECT_EQ(snapshotTree(gameRoot), before) << "nothing is copied before every file is fetched";
    const ProcessResult next = startInWindowMode();
    EXPECT_FALSE(contains(log(), removedLine())) << "nothing was staged";
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_TRUE(launched().empty());
}

// The lock dies with the launcher: a kill -9 leaves nothing that keeps the next start out, even
// while the game it started (which holds nothing of the launcher's) still runs.
TEST_F(HeadlessCrashTest, KilledLauncherLeavesNoLockBehind) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(1min);
    orvex::testing::ChildProcess p = startProcess(launcherExe(), options({"-headless"}));
    ASSERT_TRUE(p.waitForOutput("[headless] launched; sleeping until HL exits to clean up\n", 30s));
    ASSERT_EQ(steam->waitForLaunches(1, 10s).size(), 1u);
    const ProcessResult refused = run({"-headless", "-dry-run"});
    ASSERT_EQ(refused.exitCode, 1) << "held while it runs: " << refused.out << refused.err;

    p.kill();
    (void)p.wait(10s);
    const ProcessResult next = run({"-headless", "-dry-run"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(contains(next.out, "[dry-run]")) << next.out;
    EXPECT_FALSE(contains(next.err, "already running")) << next.err;
}

// Wherever in the install phase the kill lands (before the first copy, midway, or after the
// record once the copies were quick), the next start puts the game folder back as it was; the
// exact instants are covered by the stage helper's --die-at points (session_test).
TEST_F(HeadlessCrashTest, KilledDuringTheInstallPhase) {
    // Large files, so that the kill usually lands while they are copied.
    std::vector<ClientSource> client;
    for (int i = 0; i < 2; ++i)
        client.push_back({"Phoenix/Binaries/Win64/Mods/Orvex/paks/part" + std::to_string(i) + ".pak",
                          std::string(32u << 20, static_cast<char>('a' + i))});
    publish("release", client, "1.0.0");
    const Tree before = snapshotTree(gameRoot);

    // --sync-only: a kill that comes late finds the files staged and recorded, never a game
    // running that would rightly keep the next start from removing them.
    orvex::testing::ChildProcess p = startProcess(launcherExe(), options({"-headless", "-sync-only"}));
    ASSERT_TRUE(p.waitForOutput("Installing " + client[0].dest + "\n", 60s));
    p.kill();
    (void)p.wait(10s);

    const ProcessResult next = startInWindowMode();
    EXPECT_EQ(snapshotTree(gameRoot), before) << next.err;
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(box.dataDir() / "state/staging.json"));

    // The next session goes through as if nothing had happened.
    const ProcessResult again = run({"-headless", "-sync-only"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

TEST_F(HeadlessCrashTest, KilledWhileWaitingForTheGame) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    installFakeSteam(1min);
    const Tree before = snapshotTree(gameRoot);

    orvex::testing::ChildProcess p = startProcess(launcherExe(), options({"-headless"}));
    ASSERT_TRUE(p.waitForOutput("[headless] launched; sleeping until HL exits to clean up\n", 30s));
    const auto games = steam->waitForLaunches(1, 10s);
    ASSERT_EQ(games.size(), 1u);
    const std::uint32_t gamePid = games[0].pid;
    p.kill();
    (void)p.wait(10s);
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before, client));

    // While the game still runs, the next start leaves its files alone...
    (void)startInWindowMode();
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before, client));
    EXPECT_TRUE(fs::exists(record()));

    // ...and once it has exited, removes them.
    steam->endGames();
    ASSERT_TRUE(waitUntil([&] { return readAll("/proc/" + std::to_string(gamePid) + "/cmdline").empty(); }, 30s))
        << "the game has gone";
    (void)startInWindowMode();
    EXPECT_TRUE(contains(log(), removedLine())) << log();
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_FALSE(fs::exists(record()));
}

// ---- the game never shows up -----------------------------------------------------------------
// The start limit is a parameter here, so this runs the driver in the test process.

TEST_F(HeadlessProcessTest, GameNeverSeenStillCleansUp) {
    const auto client = smallClient();
    publish("release", client, "1.0.0");
    // Steam takes the link but no game comes up.
    tmp.write("xdg/data/applications/orvex-fake-steam.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake Steam\nNoDisplay=true\n"
              "MimeType=x-scheme-handler/steam;\nExec=/bin/true %u\n");
    tmp.write("xdg/config/mimeapps.list", "[Default Applications]\nx-scheme-handler/steam=orvex-fake-steam.desktop\n");
    const Tree before = snapshotTree(gameRoot);
    box.useInThisProcess();
    Config config;
    config.Channel = "release";
    HeadlessOptions o;
    o.gameStartLimit = 1s;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = runHeadless(config, o);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out, "[headless] channel = release\n" + progressLines(client, CacheState::Download) +
                       "[headless] launched; sleeping until HL exits to clean up\n");
    EXPECT_TRUE(contains(err, " wait-for-exit: game never appeared within 1s\n")) << err;
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace orvex
