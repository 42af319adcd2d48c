#include <gtest/gtest.h>

#include <vector>

#include "game/detect.h"
#include "support/envguard.h"
#include "support/fakegame.h"
#include "support/fakesteam.h"
#include "platform/sys.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::FakeSteamInstall;
using orvex::testing::makeFakeGameInstall;
using orvex::testing::TempDir;

constexpr const char* libraryGame = "steamapps/common/Hogwarts Legacy";

std::string withTrailingSeparator(const fs::path& p) {
    return sys::toUtf8(p) + static_cast<char>(fs::path::preferred_separator);
}

// The decision over real folders: "lib*" hold the game's executable, "empty" is a folder
// without it, "missing" does not exist.
TEST(FindGamePathIn, ProbesFixedFoldersThenSteamFoldersAndPassesOverFoldersWithoutTheGame) {
    TempDir tmp;
    for (const char* lib : {"fixed1", "fixed2", "steamA", "steamB"})
        makeFakeGameInstall(tmp / lib);
    fs::create_directories(tmp / "empty" / libraryGame / "Phoenix/Binaries/Win64");
    const auto fixed = [&](const char* lib) { return tmp / lib / libraryGame; };
    const auto found = [&](const char* lib) { return sys::toUtf8(sys::joinClean(tmp / lib, libraryGame)); };

    struct Case {
        const char* name;
        std::vector<fs::path> fixedFolders, steamFolders;
        std::string want;
    } cases[] = {
        {"first fixed folder that holds the game wins",
         {fixed("missing"), fixed("fixed1"), fixed("fixed2")}, {tmp / "steamA"}, sys::toUtf8(fixed("fixed1"))},
        {"a fixed folder beats Steam's folder", {fixed("fixed2")}, {tmp / "steamA"}, sys::toUtf8(fixed("fixed2"))},
        {"a fixed folder is returned as given, unclean or not",
         {tmp / "fixed1//steamapps/common/Hogwarts Legacy"}, {}, sys::toUtf8(tmp / "fixed1//steamapps/common/Hogwarts Legacy")},
        {"a folder without the executable is passed over", {fixed("empty")}, {tmp / "steamA"}, found("steamA")},
        {"Steam's folder with a trailing separator gives a clean path",
         {fixed("missing")}, {fs::path(withTrailingSeparator(tmp / "steamB"))}, found("steamB")},
        {"Steam folders in order, misses skipped",
         {}, {fs::path(), tmp / "empty", tmp / "missing", tmp / "steamB", tmp / "steamA"}, found("steamB")},
        {"nothing found gives an empty text", {fixed("missing"), fixed("empty")}, {tmp / "empty"}, ""},
        {"no candidates at all", {}, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> tested;
        const auto exists = [&](const fs::path& folder) {
            tested.push_back(folder);
            return gameExeExists(folder);
        };
        EXPECT_EQ(findGamePathIn(c.fixedFolders, c.steamFolders, exists), c.want) << c.name;
        EXPECT_LE(tested.size(), c.fixedFolders.size() + c.steamFolders.size()) << c.name;
    }
}

TEST(GameExeExists, LooksOnlyForTheExecutableBelowTheFolder) {
    TempDir tmp;
    EXPECT_TRUE(gameExeExists(makeFakeGameInstall(tmp / "lib")));
    tmp.write("other/Phoenix/Binaries/Win64/HogwartsLegacy.exe", "");
    tmp.write("other/HogwartsLegacy-Win64-Shipping.exe", "");
    EXPECT_FALSE(gameExeExists(tmp / "other"));
    EXPECT_FALSE(gameExeExists(tmp / "missing"));
    // Kind and size are not looked at: an empty file counts.
    tmp.write("bare/Phoenix/Binaries/Win64/HogwartsLegacy-Win64-Shipping.exe", "");
    EXPECT_TRUE(gameExeExists(tmp / "bare"));
}

// The sources of candidates as the system provides them: a temporary HOME on Linux, the
// registry and drive C: of the Wine prefix on Windows.
class FindGamePathOnThisSystem : public ::testing::Test {
protected:
    void SetUp() override { sys::setEnv("HOME", sys::toUtf8(tmp.path())); }
    orvex::testing::EnvGuard env{"HOME"};
    TempDir tmp;
};

TEST_F(FindGamePathOnThisSystem, SteamsOwnInstallFolderIsFoundWhenNoFixedFolderHoldsTheGame) {
    EXPECT_EQ(FindGamePath(), "");

    const fs::path secondary = tmp / "SecondSteam";
    makeFakeGameInstall(secondary);
    {
        FakeSteamInstall install(secondary, FakeSteamInstall::Slot::Secondary);
#ifdef _WIN32
        EXPECT_EQ(FindGamePath(), sys::toUtf8(sys::joinClean(secondary, libraryGame)));
#else
        // ~/.steam/steam is also the first fixed folder, which names the game by the link.
        EXPECT_EQ(FindGamePath(), sys::toUtf8(tmp / ".steam/steam/steamapps/common/Hogwarts Legacy"));
#endif
        const fs::path primary = tmp / "Steam";
        makeFakeGameInstall(primary);
        FakeSteamInstall first(fs::path(withTrailingSeparator(primary)), FakeSteamInstall::Slot::Primary);
#ifdef _WIN32
        EXPECT_EQ(FindGamePath(), sys::toUtf8(sys::joinClean(primary, libraryGame)));
#else
        EXPECT_EQ(FindGamePath(), sys::toUtf8(tmp / ".steam/steam/steamapps/common/Hogwarts Legacy"));
#endif
    }
    EXPECT_EQ(FindGamePath(), "");
}

#ifdef _WIN32
// Drive C: of the prefix holds the first fixed folder for the length of a test.
class FixedFolderOnDriveC {
public:
    FixedFolderOnDriveC() {
        existed_ = fs::exists(root_);
        makeFakeGameInstall(root_);
    }
    ~FixedFolderOnDriveC() {
        std::error_code ec;
        if (existed_) fs::remove_all(root_ / "steamapps/common/Hogwarts Legacy", ec);
        else fs::remove_all(root_, ec);
    }

private:
    fs::path root_ = L"C:\\Program Files (x86)\\Steam";
    bool existed_ = false;
};

TEST_F(FindGamePathOnThisSystem, TheFirstFixedFolderBeatsTheRegistryAndNeedsNoSteamKey) {
    const char* want = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Hogwarts Legacy";
    FixedFolderOnDriveC driveC;
    EXPECT_EQ(FindGamePath(), want);
    makeFakeGameInstall(tmp / "Steam");
    FakeSteamInstall install(tmp / "Steam", FakeSteamInstall::Slot::Primary);
    EXPECT_EQ(FindGamePath(), want);
}

TEST_F(FindGamePathOnThisSystem, TheFirstRegistryKeyIsProbedBeforeTheSecond) {
    makeFakeGameInstall(tmp / "A");
    makeFakeGameInstall(tmp / "B");
    FakeSteamInstall second(tmp / "B", FakeSteamInstall::Slot::Secondary);
    FakeSteamInstall first(tmp / "A", FakeSteamInstall::Slot::Primary);
    EXPECT_EQ(FindGamePath(), sys::toUtf8(sys::joinClean(tmp / "A", libraryGame)));
}
#else
TEST_F(FindGamePathOnThisSystem, FixedFoldersBeatSteamsInstallFolderAndFollowTheirOrder) {
    const fs::path steam = tmp / "elsewhere/Steam";
    makeFakeGameInstall(steam);
    FakeSteamInstall install(steam, FakeSteamInstall::Slot::Primary);
    EXPECT_EQ(FindGamePath(), sys::toUtf8(steam / libraryGame));

    makeFakeGameInstall(tmp / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
    EXPECT_EQ(FindGamePath(), sys::toUtf8(tmp / ".var/app/com.valvesoftware.Steam/.local/share/Steam" / libraryGame));
    makeFakeGameInstall(tmp / ".local/share/Steam");
    EXPECT_EQ(FindGamePath(), sys::toUtf8(tmp / ".local/share/Steam" / libraryGame));
}

TEST_F(FindGamePathOnThisSystem, NoHomeMeansNoCandidates) {
    makeFakeGameInstall(tmp / ".local/share/Steam");
    sys::unsetEnv("HOME");
    EXPECT_EQ(FindGamePath(), "");
}
#endif

}  // namespace
}  // namespace orvex
