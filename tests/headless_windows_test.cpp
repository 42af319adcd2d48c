// The headless session of the Windows executable, run under Wine as a user runs it: against the
// build-time content host (an orvex-devserve on the Linux side, the "content_host" fixture)
// serving a channel made by orvex-publish, with Steam's install folder and a steam:// handler in
// the prefix's registry and a fake game process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buildinfo.h"
#include "support/fakegame.h"
#include "support/fakesteam.h"
#include "app/headless.h"
#include "session/session.h"
#include "support/subprocess.h"
#include "platform/sys.h"
#include "support/sandbox.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::FakeSteam;
using orvex::testing::FakeSteamInstall;
using orvex::testing::launcherExe;
using orvex::testing::readAll;
using orvex::testing::ProcessOptions;
using orvex::testing::ProcessResult;
using orvex::testing::buildPath;
using orvex::testing::runProcess;
using orvex::testing::snapshotTree;
using orvex::testing::TempDir;

TEST(HeadlessWineTest, FullSessionThenADryRunOverTheFilledCache) {
    TempDir tmp;
    const fs::path steamFolder = tmp / "Steam";
    const fs::path game = orvex::testing::makeFakeGameInstall(steamFolder);
    // The game's own data and another mod give the before and after snapshots something to lose.
    // OtherMod sits beside the Mods/Orvex folder that the session fills, so a cleanup that removed
    // all of Mods would show up.
    tmp.write("Steam/steamapps/common/Hogwarts Legacy/Phoenix/Content/Paks/pakchunk0.pak", "game data");
    tmp.write("Steam/steamapps/common/Hogwarts Legacy/Phoenix/Binaries/Win64/Mods/OtherMod/other.dll", "another mod");
    FakeSteamInstall install(steamFolder);
    FakeSteam steam(tmp / "fakesteam", 1500ms);

    // A channel of this test's own on the shared content host.
    const std::string channel = "wine-" + std::to_string(sys::processId());
    const fs::path contentRoot = buildPath(ORVEX_CONTENT_HOST_DIR);
    // The order matters: the expected output below indexes this list, so it must match the order
    // in which the launcher reports the files. It is plain byte order of the paths, with capitals
    // before small letters: "OrvexClient.dll" before "data", and "Mods" before "orvex_loader.dll".
    const std::vector<std::pair<std::string, std::string>> client = {
        {"Phoenix/Binaries/Win64/Mods/Orvex/OrvexClient.dll", "orvex client library"},
        {"Phoenix/Binaries/Win64/Mods/Orvex/data/lang/en.json", R"({"hello":"Hello, wizard"})"},
        {"Phoenix/Binaries/Win64/orvex_loader.dll", std::string(70000, 'L')},
    };
    // The tree under client/ mirrors the game folder, so each path relative to --from is also the
    // file's destination in the game.
    for (const auto& [dest, content] : client) tmp.write("client/" + dest, content);
    ProcessOptions publish;
    publish.args = {"client", "--out", sys::toUtf8(contentRoot), "--channel", channel, "--base-url",
                    "https://" + std::string(buildinfo::contentHost), "--from", sys::toUtf8(tmp / "client"),
                    "--version", "1.0.0"};
    const ProcessResult published = runProcess(buildPath(ORVEX_PUBLISH_EXE), publish);
    ASSERT_EQ(published.exitCode, 0) << published.out << published.err;
    // A failed ASSERT returns from the test early, and the destructor still removes the channel
    // from the shared host then. The error_code form of remove_all reports a failed removal
    // without throwing, which a destructor must not do.
    struct RemoveChannel {
        fs::path folder;
        ~RemoveChannel() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } removeChannel{contentRoot / "client" / channel};

    // Taken after the game files are written and before the launcher starts, so any difference
    // later comes from the session.
    const auto before = snapshotTree(game);
    ProcessOptions o;
    o.args = {"-headless", "-channel", channel};
    // Both launcher runs get this one environment, which is how the dry run finds the cache that
    // the full session filled.
    const orvex::testing::Sandbox box(tmp / "box");
    o.env = box.environment();
    o.workingDir = tmp.path();
    o.timeout = 3min;

    const ProcessResult r = runProcess(launcherExe(), o);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string want = "Orvex Launcher v0.1.0\n[headless] channel = " + channel + "\n";
    // All downloads come before the first install. The fetch percents step by 20 from 10; the
    // install ones fit 75 + 20 * j / 3 in whole numbers: 75, 81, 88. A different number of files
    // needs different values here.
    const int fetchAt[] = {10, 30, 50}, installAt[] = {75, 81, 88};
    for (std::size_t i = 0; i < 3; ++i) want += progressLine(fetchAt[i], "Downloading " + client[i].first + "…");
    for (std::size_t j = 0; j < 3; ++j) want += progressLine(installAt[j], "Installing " + client[j].first);
    want += progressLine(100, "Ready.") + "[headless] launched; sleeping until HL exits to clean up\n";
    // The whole of stdout is compared, so one extra or reordered line fails; diagnostics belong on
    // stderr.
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(snapshotTree(game), before) << "the game folder ends exactly as it began";
    const auto launches = steam.launches();
    // ASSERT, not EXPECT, because the next line reads the first element.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].uri, "steam://rungameid/990080");
    // The staging record must be gone once the files are cleaned up. The sync-only test below,
    // which stops before that, reads the same record.
    EXPECT_FALSE(fs::exists(box.dataDir() / "state/staged.json"));
    EXPECT_EQ(r.err.find("cleanup"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wait-for-exit"), std::string::npos) << r.err;

    // The cache kept every file, under its digest in the Windows data folder.
    o.args = {"-headless", "-dry-run", "-channel", channel};
    // Only the arguments changed since the first run; the environment and working folder in o are
    // kept.
    const ProcessResult dry = runProcess(launcherExe(), o);
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_EQ(dry.out.find("DOWNLOAD"), std::string::npos) << dry.out;
    // The search text joins the header to the first entry, so it pins the version, the count and
    // that entry's marker. With DOWNLOAD ruled out above, the other entries cannot be marked for
    // download either.
    EXPECT_NE(dry.out.find("[dry-run] manifest version 1.0.0, 3 files\n  CACHED  "), std::string::npos) << dry.out;
}

// The game only in a second library: Steam's install folder (from the registry) holds no game,
// but its libraryfolders.vdf names the library that does, with its Windows path escaped.
TEST(HeadlessWineTest, GameOnlyInASecondaryLibraryIsFoundAndStaged) {
    TempDir tmp;
    const fs::path steamFolder = tmp / "Steam";
    const fs::path library = tmp / "Games/SteamLibrary";
    const fs::path game = orvex::testing::makeFakeGameInstall(library);
    // Backslashes and quotes get a backslash in front, so C:\Games is written as C:\\Games. Going
    // byte by byte is fine for UTF-8, as no byte of a longer character equals either of them.
    const auto escaped = [](const fs::path& p) {
        std::string out;
        for (const char c : sys::toUtf8(p)) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out;
    };
    const fs::path listFile = sys::joinClean(steamFolder, "steamapps/libraryfolders.vdf");
    // Library "0" is the Steam folder itself, without the game's id; only library "1" lists
    // 990080, the id in the launch address of the test above.
    tmp.write("Steam/steamapps/libraryfolders.vdf",
              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(steamFolder) +
                  "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"376207845\"\n\t\t}\n\t}\n"
                  "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(library) +
                  "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"990080\"\t\t\"85318272634\"\n\t\t}\n\t}\n}\n");
    // The Steam folder gets a real but empty common folder, so the search there finds a library
    // without the game and has to go on to the list.
    fs::create_directories(steamFolder / "steamapps/common");
    FakeSteamInstall install(steamFolder);

    // The extra "lib-" keeps this channel apart from the first test's when both run in one process
    // and share its id.
    const std::string channel = "wine-lib-" + std::to_string(sys::processId());
    const fs::path contentRoot = buildPath(ORVEX_CONTENT_HOST_DIR);
    const std::string dest = "Phoenix/Binaries/Win64/Mods/Orvex/OrvexClient.dll";
    tmp.write("client/" + dest, "orvex client library");
    ProcessOptions publish;
    publish.args = {"client", "--out", sys::toUtf8(contentRoot), "--channel", channel, "--base-url",
                    "https://" + std::string(buildinfo::contentHost), "--from", sys::toUtf8(tmp / "client"),
                    "--version", "1.0.0"};
    const ProcessResult published = runProcess(buildPath(ORVEX_PUBLISH_EXE), publish);
    ASSERT_EQ(published.exitCode, 0) << published.out << published.err;
    struct RemoveChannel {
        fs::path folder;
        ~RemoveChannel() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } removeChannel{contentRoot / "client" / channel};

    ProcessOptions o;
    // With -sync-only the run ends after staging, so the installed file and its record are still
    // there to be checked, and no fake Steam is needed to take a launch.
    o.args = {"-headless", "-sync-only", "-channel", channel};
    o.env["LOCALAPPDATA"] = sys::toUtf8(tmp / "appdata");
    o.workingDir = tmp.path();
    o.timeout = 3min;
    const ProcessResult r = runProcess(launcherExe(), o);

    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // With a single file each phase reports just its starting percent: 10, then 75, then 100.
    EXPECT_EQ(r.out, "Orvex Launcher v0.1.0\n[headless] channel = " + channel + "\n" +
                         progressLine(10, "Downloading " + dest + "…") + progressLine(75, "Installing " + dest) +
                         progressLine(100, "Ready.") + "[headless] --sync-only: stage complete; skipping launch\n");
    EXPECT_EQ(readAll(sys::joinClean(game, dest)), "orvex client library");
    // The log line has to name the list file as well as the folder, which shows that the game was
    // found through libraryfolders.vdf and not in some other way.
    EXPECT_NE(r.err.find("game discovery: found at " + sys::toUtf8(game) + " (a library listed in " +
                         sys::toUtf8(listFile) + ")"),
              std::string::npos)
        << r.err;
    // The record lies under the LOCALAPPDATA folder set above. The result may hold an error, so it
    // is checked before GameRoot is read.
    auto staged = decodeSidecar(readAll(tmp / "appdata/Orvex/state/staged.json"));
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->GameRoot, sys::toUtf8(game));
}

}  // namespace
}  // namespace orvex
