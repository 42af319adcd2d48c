#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "game/steamlibs.h"

namespace orvex {
namespace {

// A library list in one line: path(apps) per library, "|" between them; then the skipped
// entries.
std::string dump(const SteamLibraryList& list) {
    std::string out;
    for (const SteamLibraryEntry& lib : list.libraries) {
        if (!out.empty()) out += "|";
        out += lib.path + "@" + std::to_string(lib.line);
        switch (lib.apps) {
        case AppsListing::ListsGame: out += "(game)"; break;
        case AppsListing::DoesNotListGame: out += "(other)"; break;
        case AppsListing::Unknown: out += "(?)"; break;
        }
    }
    for (const std::string& s : list.skipped) out += " / " + s;
    return out;
}

TEST(SteamLibrariesFrom, ReadsEveryFormatSteamHasWritten) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"one library (Linux, current format)",
         R"("libraryfolders"
{
	"0"
	{
		"path"		"/home/player/.local/share/Steam"
		"label"		""
		"contentid"		"7093364553472913254"
		"totalsize"		"0"
		"update_clean_bytes_tally"		"3498203"
		"time_last_update_corruption"		"0"
		"apps"
		{
			"228980"		"376207845"
			"990080"		"85318272634"
			"1493710"		"1159418163"
		}
	}
}
)",
         "/home/player/.local/share/Steam@3(game)"},
        {"three libraries, the game in the second (Windows, escaped paths)",
         R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"apps"
		{
			"228980"		"376207845"
		}
	}
	"1"
	{
		"path"		"D:\\SteamLibrary"
		"label"		"Games"
		"apps"
		{
			"990080"		"85318272634"
			"9900800"		"1"
		}
	}
	"2"
	{
		"path"		"E:\\Games\\Steam \"Library\""
		"label"		""
		"apps"
		{
		}
	}
}
)",
         R"(C:\Program Files (x86)\Steam@3(other)|D:\SteamLibrary@12(game)|E:\Games\Steam "Library"@22(other))"},
        {"comments, as a player may add them",
         R"(// my libraries
"libraryfolders"
{
	// the fast drive
	"1" { "path" "/mnt/nvme/SteamLibrary" // moved here in May
	      "apps" { "990080" "1" } }
}
)",
         "/mnt/nvme/SteamLibrary@5(game)"},
        {"the older format without \"apps\": the number's value is the path",
         R"("LibraryFolders"
{
	"TimeNextStatsReport"		"1620000000"
	"ContentStatsID"		"-4321098765432109876"
	"1"		"D:\\SteamLibrary"
	"2"		"E:\\Games\\Steam"
}
)",
         R"(D:\SteamLibrary@5(?)|E:\Games\Steam@6(?))"},
        {"the 2021 format: blocks with \"path\" but no \"apps\"",
         R"("libraryfolders"
{
	"contentstatsid"		"-4321098765432109876"
	"1"
	{
		"path"		"/mnt/games/SteamLibrary"
		"label"		""
		"mounted"		"1"
		"contentid"		"1234"
	}
}
)",
         "/mnt/games/SteamLibrary@4(?)"},
        {"entries that name no library are skipped, the others kept",
         R"("libraryfolders"
{
	"0" { "label" "no path" "apps" { "990080" "1" } }
	"1" { "path" "" }
	"2" ""
	"3" { "path" { } }
	"4" { "path" "/ok" "apps" "" }
	"x" { "path" "/not/a/library" }
	"" "/nor/this"
}
)",
         "/ok@7(?) / line 3: library \"0\" has no \"path\" / line 4: library \"1\" has an empty path"
         " / line 5: library \"2\" has an empty path / line 6: library \"3\" has no \"path\""},
        {"an empty list", R"("libraryfolders" { })", ""},
    };
    for (const Case& c : cases) {
        auto list = steamLibrariesFrom(c.text);
        ASSERT_TRUE(list) << c.name << ": " << list.error().message();
        EXPECT_EQ(dump(*list), c.want) << c.name;
    }
}

TEST(SteamLibrariesFrom, MalformedOrForeignTextsFail) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"empty file", "", "no \"libraryfolders\" block"},
        {"another record", R"("AppState" { "appid" "990080" })", "no \"libraryfolders\" block"},
        {"truncated", "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\Steam",
         "line 5: the text ends inside a quoted text begun here"},
        {"unescaped path", "\"libraryfolders\" { \"1\" \"D:\\Games\" }", "line 1: unknown escape \"\\G\" in a quoted text"},
        {"garbage", "\x7f" "ELF\x02\x01\x01", "line 1: unquoted text \"?ELF???\" where a quoted text, \"{\" or \"}\" was expected"},
    };
    for (const Case& c : cases) {
        auto list = steamLibrariesFrom(c.text);
        ASSERT_FALSE(list) << c.name << ": " << dump(*list);
        EXPECT_EQ(list.error().message(), c.want) << c.name;
    }
}

TEST(GameInstallDirFrom, TakesOnlyAPlainFolderName) {
    const auto manifest = [](std::string installdir, std::string appid = "990080") {
        return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"name\"\t\t\"Hogwarts Legacy\"\n\t\"installdir\"\t\t\"" +
               installdir + "\"\n\t\"StateFlags\"\t\t\"4\"\n}\n";
    };
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // the folder name, or "error: " and the message
    } cases[] = {
        {"Steam's manifest", manifest("Hogwarts Legacy"), "Hogwarts Legacy"},
        {"another folder name", manifest("Hogwarts Legacy (Beta)"), "Hogwarts Legacy (Beta)"},
        {"no appid is fine", "\"AppState\" { \"installdir\" \"HL\" }", "HL"},
        {"a way up", manifest("..\\\\..\\\\Windows"), "error: line 5: \"installdir\" is not a plain folder name"},
        {"two levels up", manifest("../.."), "error: line 5: \"installdir\" is not a plain folder name"},
        {"the parent", manifest(".."), "error: line 5: \"installdir\" is not a plain folder name"},
        {"a subfolder", manifest("Hogwarts Legacy/Phoenix"), "error: line 5: \"installdir\" is not a plain folder name"},
        {"an absolute path", manifest("/etc"), "error: line 5: \"installdir\" is not a plain folder name"},
        {"a drive", manifest("C:"), "error: line 5: \"installdir\" is not a plain folder name"},
        {"empty", manifest(""), "error: line 5: \"installdir\" is not a plain folder name"},
        {"another app", manifest("Other", "228980"), "error: line 3: the manifest of app \"228980\", not 990080"},
        {"no installdir", "\"AppState\" { \"appid\" \"990080\" }", "error: no \"installdir\""},
        {"not a manifest", "\"libraryfolders\" { }", "error: no \"AppState\" block"},
        {"truncated", manifest("Hogwarts Legacy").substr(0, 78), "error: line 5: the text ends inside a quoted text begun here"},
    };
    for (const Case& c : cases) {
        auto dir = gameInstallDirFrom(c.text);
        EXPECT_EQ(dir ? *dir : "error: " + dir.error().message(), c.want) << c.name;
    }
}

TEST(InProbeOrder, LibrariesThatListTheGameComeFirstThenThoseThatDoNotSay) {
    using enum AppsListing;
    std::vector<SteamLibraryEntry> libs;
    for (const auto& [path, apps] : {std::pair{"/a", DoesNotListGame}, {"/b", Unknown}, {"/c", ListsGame},
                                     {"/d", DoesNotListGame}, {"/e", ListsGame}, {"/f", Unknown}})
        libs.push_back({.path = path, .apps = apps, .line = 0, .listedIn = ""});
    std::string order;
    for (const SteamLibraryEntry& lib : inProbeOrder(libs)) order += lib.path;
    EXPECT_EQ(order, "/c/e/b/f/a/d");
}

}  // namespace
}  // namespace orvex
