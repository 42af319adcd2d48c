#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "game/detect.h"
#include "game/gamefacts.h"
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

// ---- Steam's list of libraries ------------------------------------------------------------

// A text as Steam quotes it in its records.
std::string vdfQuoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Listed {
    std::string path;                // as Steam would write it (UTF-8)
    std::vector<std::string> apps;   // app ids in its "apps" block
};

std::string listed(const fs::path& p) { return sys::toUtf8(p); }

// libraryfolders.vdf as Steam writes it (current format), listing `libs` in order.
std::string libraryFoldersVdf(const std::vector<Listed>& libs, std::string_view comment = {}) {
    std::string out = "\"libraryfolders\"\n{\n";
    if (!comment.empty()) out += "\t// " + std::string(comment) + "\n";
    for (std::size_t i = 0; i < libs.size(); ++i) {
        out += "\t\"" + std::to_string(i) + "\"\n\t{\n";
        out += "\t\t\"path\"\t\t" + vdfQuoted(libs[i].path) + "\n";
        out += "\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"7093364553472913254\"\n\t\t\"totalsize\"\t\t\"0\"\n";
        out += "\t\t\"apps\"\n\t\t{\n";
        for (const std::string& app : libs[i].apps) out += "\t\t\t\"" + app + "\"\t\t\"85318272634\"\n";
        out += "\t\t}\n\t}\n";
    }
    if (!comment.empty()) out += "\t// " + std::string(comment) + "\n";
    return out + "}\n";
}

// The older format: each number's value is the path itself.
std::string olderLibraryFoldersVdf(const std::vector<std::string>& paths) {
    std::string out = "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1620000000\"\n"
                      "\t\"ContentStatsID\"\t\t\"-4321098765432109876\"\n";
    for (std::size_t i = 0; i < paths.size(); ++i)
        out += "\t\"" + std::to_string(i + 1) + "\"\t\t" + vdfQuoted(paths[i]) + "\n";
    return out + "}\n";
}

std::string appManifest(std::string_view installdir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"990080\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"Hogwarts Legacy\"\n"
           "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t" +
           vdfQuoted(installdir) + "\n\t\"SizeOnDisk\"\t\t\"85318272634\"\n}\n";
}

// Puts the current folder back when it goes.
class CurrentFolderGuard {
public:
    explicit CurrentFolderGuard(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentFolderGuard() {
        std::error_code ec;
        fs::current_path(saved_, ec);
    }

private:
    fs::path saved_;
};

// Libraries on real folders: "Steam" is Steam's install folder (no game in it) with the list
// under test; "LibB", "LibC" and a library with an odd name hold the game, "LibA" is a library
// without it, "Gone" does not exist and "file" is a file. The current folder is the temporary
// one, where the relative path "LibB" would find the game.
class SteamLibrarySearch : public ::testing::Test {
protected:
    SteamLibrarySearch() {
        for (const char* lib : {"LibB", "LibC"}) makeFakeGameInstall(tmp / lib);
        makeFakeGameInstall(tmp / odd);
        fs::create_directories(tmp / "Steam/steamapps/common");
        fs::create_directories(tmp / "LibA/steamapps/common/Hogwarts Legacy/Phoenix/Binaries/Win64");
        tmp.write("file", "not a library");
        // Steam's manifest names another folder, which holds the game.
        makeFakeGameInstall(tmp / "LibD");
        fs::rename(tmp / "LibD" / libraryGame, tmp / "LibD/steamapps/common/Hogwarts Legacy Deluxe");
        tmp.write("LibD/steamapps/appmanifest_990080.acf", appManifest("Hogwarts Legacy Deluxe"));
        // A manifest that leads out of its library, towards a game elsewhere.
        fs::create_directories(tmp / "LibE/steamapps/common");
        tmp.write("LibE/steamapps/appmanifest_990080.acf", appManifest("../../../LibB/steamapps/common/Hogwarts Legacy"));
        // A broken manifest beside a game in the usual folder.
        makeFakeGameInstall(tmp / "LibF");
        tmp.write("LibF/steamapps/appmanifest_990080.acf", "\"AppState\"\n{\n\t\"installdir\"\t\t\"Hog");
    }

    fs::path game(const char* lib) const { return sys::joinClean(tmp / lib, libraryGame); }
    fs::path vdf() const { return tmp / "Steam/steamapps/libraryfolders.vdf"; }
    std::string vdfName() const { return sys::toUtf8(vdf()); }
    // The start of the note about a listed library.
    std::string about(const std::string& path) const { return "game discovery: library \"" + path + "\" (" + vdfName() + " line "; }

    struct Run {
        GameSearch search;
        std::vector<fs::path> tested;  // every folder the existence test was asked about
    };
    Run search(std::optional<std::string> listText, std::vector<fs::path> steamFolders = {},
               std::vector<fs::path> fixed = {}) {
        std::error_code ec;
        fs::remove(vdf(), ec);
        if (listText) tmp.write("Steam/steamapps/libraryfolders.vdf", *listText);
        Run r;
        const std::vector<fs::path> roots = {tmp / "Steam"};
        r.search = searchForGame(fixed, steamFolders, roots, [&](const fs::path& folder) {
            r.tested.push_back(folder);
            return gameExeExists(folder);
        });
        return r;
    }

    TempDir tmp;
    CurrentFolderGuard cwd{tmp.path()};
#ifdef _WIN32
    const char* odd = "Bibliothèque (2)";
#else
    const char* odd = "Lib \"quoted\" \\ back é";
#endif
};

TEST_F(SteamLibrarySearch, FindsTheGameInAListedLibraryPreferringTheOneThatListsIt) {
    const std::string steamSelf = listed(tmp / "Steam");
    struct Case {
        const char* name;
        std::optional<std::string> list;
        fs::path want;                         // the game folder found, empty for none
        std::vector<std::string> notesStartWith;  // one a note, in order
    } cases[] = {
        {"one library", libraryFoldersVdf({{listed(tmp / "LibB"), {"990080"}}}), game("LibB"), {}},
        {"three libraries, the game in the second",
         libraryFoldersVdf({{steamSelf, {"228980"}}, {listed(tmp / "LibB"), {"990080"}}, {listed(tmp / "LibA"), {}}}),
         game("LibB"), {}},
        {"the library that lists the game is tried before an earlier one",
         libraryFoldersVdf({{listed(tmp / "LibC"), {"228980"}}, {listed(tmp / "LibB"), {"1493710", "990080"}}}),
         game("LibB"), {}},
        {"the game listed but its folder gone: passed over, the next library tried",
         libraryFoldersVdf({{listed(tmp / "LibA"), {"990080"}}, {listed(tmp / "Gone"), {"990080"}}, {listed(tmp / "LibC"), {}}}),
         game("LibC"),
         {about(listed(tmp / "LibA")) + "3): lists the game, but holds no game executable; passed over",
          about(listed(tmp / "Gone")) + "14): does not exist; skipped"}},
        {"the game listed nowhere it is", libraryFoldersVdf({{listed(tmp / "LibA"), {"990080"}}}), fs::path(),
         {about(listed(tmp / "LibA")) + "3): lists the game, but holds no game executable; passed over"}},
        {"escaped characters in the path", libraryFoldersVdf({{listed(tmp / "LibA"), {}}, {listed(tmp / odd), {"990080"}}}),
         game(odd), {}},
        {"comments", libraryFoldersVdf({{listed(tmp / "LibC"), {"990080"}}}, "moved to the fast drive"), game("LibC"), {}},
        {"the older format without \"apps\"", olderLibraryFoldersVdf({listed(tmp / "LibA"), listed(tmp / "LibC")}),
         game("LibC"), {}},
        {"bad library paths are skipped, the good one found",
         libraryFoldersVdf({{"LibB", {"990080"}},
                            {listed(tmp / "Gone"), {}},
                            {listed(tmp / "file"), {}},
                            {listed(tmp / "LibA"), {}},
                            {listed(tmp / "LibA") + static_cast<char>(fs::path::preferred_separator), {}},
                            {listed(tmp / "LibC"), {}}}),
         game("LibC"),
         {about("LibB") + "3): not an absolute path; skipped", about(listed(tmp / "Gone")) + "14): does not exist; skipped",
          about(listed(tmp / "file")) + "24): not a folder; skipped",
          about(listed(tmp / "LibA") + static_cast<char>(fs::path::preferred_separator)) +
              "44): listed more than once; skipped"}},
        {"the folder Steam's app manifest names",
         libraryFoldersVdf({{listed(tmp / "LibD"), {"990080"}}}),
         sys::joinClean(tmp / "LibD", "steamapps/common/Hogwarts Legacy Deluxe"), {}},
        {"a manifest that leads out of its library is not followed",
         libraryFoldersVdf({{listed(tmp / "LibE"), {"990080"}}}), fs::path(),
         {"game discovery: " + listed(tmp / "LibE/steamapps/appmanifest_990080.acf") +
              ": line 7: \"installdir\" is not a plain folder name; the usual folder name is used",
          about(listed(tmp / "LibE")) + "3): lists the game, but holds no game executable; passed over"}},
        {"a broken manifest: the usual folder",
         libraryFoldersVdf({{listed(tmp / "LibF"), {"990080"}}}), game("LibF"),
         {"game discovery: " + listed(tmp / "LibF/steamapps/appmanifest_990080.acf") +
          ": line 3: the text ends inside a quoted text begun here; the usual folder name is used"}},
        {"no list", std::nullopt, fs::path(),
         {"game discovery: " + vdfName() + ": missing; its libraries are not searched"}},
        {"a truncated list",
         libraryFoldersVdf({{listed(tmp / "LibB"), {"990080"}}}).substr(0, 40), fs::path(),
         {"game discovery: " + vdfName() + ": line 5: the text ends inside a quoted text begun here; its libraries are not searched"}},
        {"a list with an unescaped Windows path", "\"libraryfolders\" { \"1\" { \"path\" \"D:\\SteamLibrary\" } }", fs::path(),
         {"game discovery: " + vdfName() + ": line 1: unknown escape \"\\S\" in a quoted text; its libraries are not searched"}},
        {"a list of another kind", appManifest("Hogwarts Legacy"), fs::path(),
         {"game discovery: " + vdfName() + ": no \"libraryfolders\" block; its libraries are not searched"}},
        {"a list far too large", std::string((1 << 20) + 1, '\n'), fs::path(),
         {"game discovery: " + vdfName() + ": larger than 1048576 bytes; its libraries are not searched"}},
        {"entries without a path",
         "\"libraryfolders\"\n{\n\t\"0\" { \"label\" \"x\" }\n\t\"1\" { \"path\" " + vdfQuoted(listed(tmp / "LibB")) + " }\n}\n",
         game("LibB"), {"game discovery: " + vdfName() + ": line 3: library \"0\" has no \"path\"; skipped"}},
    };
    for (const Case& c : cases) {
        const Run r = search(c.list);
        EXPECT_EQ(r.search.found.path, c.want.empty() ? "" : sys::toUtf8(c.want)) << c.name;
        EXPECT_EQ(r.search.found.source, c.want.empty() ? GameSource::NotFound : GameSource::SteamLibrary) << c.name;
        EXPECT_EQ(r.search.found.libraryList, c.want.empty() ? "" : vdfName()) << c.name;
        ASSERT_EQ(r.search.notes.size(), c.notesStartWith.size())
            << c.name << ":\n" << ::testing::PrintToString(r.search.notes);
        for (std::size_t i = 0; i < c.notesStartWith.size(); ++i)
            EXPECT_TRUE(r.search.notes[i].starts_with(c.notesStartWith[i]))
                << c.name << ":\n" << r.search.notes[i] << "\nwanted:\n" << c.notesStartWith[i];
        // Only game folders inside listed libraries are looked at: never through the relative
        // path (which names the game in the current folder), never where a manifest points out.
        for (const fs::path& t : r.tested) {
            EXPECT_TRUE(t.is_absolute()) << c.name << ": " << t;
            EXPECT_EQ(sys::toUtf8(t.parent_path().parent_path().filename()), "steamapps") << c.name << ": " << t;
            if (c.want != game("LibB")) {
                EXPECT_NE(t.lexically_normal(), game("LibB")) << c.name;
            }
        }
    }
}

TEST_F(SteamLibrarySearch, EarlierCandidatesWinAndEachListIsReadOnce) {
    const std::string list = libraryFoldersVdf({{listed(tmp / "LibB"), {"990080"}}});
    const fs::path steamWithGame = tmp / "LibC";

    Run r = search(list, {steamWithGame});
    EXPECT_EQ(r.search.found.path, sys::toUtf8(game("LibC")));
    EXPECT_EQ(r.search.found.source, GameSource::SteamFolder);
    EXPECT_EQ(r.search.found.libraryList, "");

    r = search(list, {tmp / "Steam"}, {tmp / "Gone", game("LibC")});
    EXPECT_EQ(r.search.found.path, sys::toUtf8(game("LibC")));
    EXPECT_EQ(r.search.found.source, GameSource::FixedFolder);
    EXPECT_EQ(r.tested.size(), 2u) << "Steam's list is not read once a candidate holds the game";

    // Steam's folder is tried first as a candidate of its own, then its list is read.
    r = search(list, {tmp / "Steam"}, {tmp / "Gone"});
    EXPECT_EQ(r.search.found.path, sys::toUtf8(game("LibB")));
    ASSERT_EQ(r.tested.size(), 3u);
    EXPECT_EQ(r.tested[1], sys::joinClean(tmp / "Steam", libraryGame));

    // The same Steam under three names: its list is read once, so no library counts twice.
    tmp.write("Steam/steamapps/libraryfolders.vdf", libraryFoldersVdf({{listed(tmp / "LibA"), {"990080"}}}));
    const std::vector<fs::path> roots = {tmp / "Steam", fs::path(withTrailingSeparator(tmp / "Steam")),
                                         tmp / "LibA/../Steam", tmp / "Gone", fs::path()};
    const GameSearch s = searchForGame({}, {}, roots, gameExeExists);
    EXPECT_EQ(s.found.path, "");
    ASSERT_EQ(s.notes.size(), 1u) << ::testing::PrintToString(s.notes);
    EXPECT_TRUE(s.notes[0].ends_with(": lists the game, but holds no game executable; passed over")) << s.notes[0];
}

TEST_F(SteamLibrarySearch, AListThatIsNoFileIsSkipped) {
    fs::create_directories(vdf());
    const std::vector<fs::path> roots = {tmp / "Steam"};
    const GameSearch s = searchForGame({}, {}, roots, gameExeExists);
    EXPECT_EQ(s.found.path, "");
    EXPECT_EQ(s.notes, std::vector<std::string>{"game discovery: " + vdfName() + ": not a file; its libraries are not searched"});
}

TEST(DiscoveryLine, SaysWhereTheGameWasFound) {
    EXPECT_EQ(discoveryLine({"/g", GameSource::FixedFolder, ""}), "game discovery: found at /g (a usual Steam library folder)");
    EXPECT_EQ(discoveryLine({"/g", GameSource::SteamFolder, ""}), "game discovery: found at /g (Steam's install folder)");
    EXPECT_EQ(discoveryLine({"/g", GameSource::SteamLibrary, "/s/libraryfolders.vdf"}),
              "game discovery: found at /g (a library listed in /s/libraryfolders.vdf)");
    EXPECT_EQ(discoveryLine({}), "game discovery: not found in any Steam library");
}

#ifdef _WIN32
// Steam's install folder from the registry's InstallPath holds Steam's list.
TEST_F(FindGamePathOnThisSystem, AGameInALibraryFromTheRegistrysSteamIsFound) {
    makeFakeGameInstall(tmp / "Games/SteamLibrary");
    tmp.write("Steam/steamapps/libraryfolders.vdf",
              libraryFoldersVdf({{listed(tmp / "Steam"), {"228980"}}, {listed(tmp / "Games/SteamLibrary"), {"990080"}}}));
    EXPECT_EQ(FindGamePath(), "");
    {
        FakeSteamInstall install(tmp / "Steam", FakeSteamInstall::Slot::Secondary);
        const GameLocation found = FindGame();
        EXPECT_EQ(found.path, sys::toUtf8(sys::joinClean(tmp / "Games/SteamLibrary", libraryGame)));
        EXPECT_EQ(found.source, GameSource::SteamLibrary);
        EXPECT_EQ(found.libraryList, sys::toUtf8(tmp / "Steam/steamapps/libraryfolders.vdf"));
        EXPECT_TRUE(found.libraryList.find('\\') != std::string::npos) << "a Windows path: " << found.libraryList;

        // Both keys name the same Steam (written differently): one read, one result.
        FakeSteamInstall first(fs::path(withTrailingSeparator(tmp / "Steam")), FakeSteamInstall::Slot::Primary);
        EXPECT_EQ(FindGame().path, found.path);

        // Steam's own folder, once it holds the game, comes before the libraries it lists.
        makeFakeGameInstall(tmp / "Steam");
        EXPECT_EQ(FindGame().source, GameSource::SteamFolder);
    }
    EXPECT_EQ(FindGamePath(), "");
}
#else
TEST_F(FindGamePathOnThisSystem, AGameInALibraryFromAnySteamRootIsFound) {
    const fs::path library = tmp / "mnt/games/SteamLibrary";
    makeFakeGameInstall(library);
    const std::string list = libraryFoldersVdf({{listed(tmp / ".local/share/Steam"), {"228980"}}, {listed(library), {"990080"}}});
    const fs::path wantGame = sys::joinClean(library, libraryGame);

    // The native data folder, the Flatpak's, and a Steam elsewhere behind ~/.steam/root.
    for (const char* root : {".local/share/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam", "opt/steam"}) {
        const fs::path listFile = tmp / root / game::libraryListRelativePath;
        tmp.write(fs::relative(listFile, tmp.path()).string(), list);
        std::optional<FakeSteamInstall> link;
        if (std::string_view(root) == "opt/steam") link.emplace(tmp / root, FakeSteamInstall::Slot::Primary);
        const GameLocation found = FindGame();
        EXPECT_EQ(found.path, sys::toUtf8(wantGame)) << root;
        EXPECT_EQ(found.source, GameSource::SteamLibrary) << root;
        EXPECT_EQ(found.libraryList, sys::toUtf8(listFile)) << root;
        fs::remove_all(tmp / root);
    }
    EXPECT_EQ(FindGamePath(), "");

    // The usual folders still come first.
    tmp.write(".local/share/Steam/steamapps/libraryfolders.vdf", list);
    makeFakeGameInstall(tmp / ".local/share/Steam");
    const GameLocation usual = FindGame();
    EXPECT_EQ(usual.path, sys::toUtf8(tmp / ".local/share/Steam" / libraryGame));
    EXPECT_EQ(usual.source, GameSource::FixedFolder);
}
#endif

}  // namespace
}  // namespace orvex
