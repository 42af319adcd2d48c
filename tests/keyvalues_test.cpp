#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/keyvalues.h"

namespace orvex {
namespace {

// A parsed text in one line: key=text, key{…}, entries separated by ";".
std::string dump(const std::vector<KeyValue>& entries) {
    std::string out;
    for (const KeyValue& e : entries) {
        if (!out.empty()) out += ";";
        out += e.key;
        out += e.isBlock ? "{" + dump(e.entries) + "}" : "=" + e.text;
    }
    return out;
}

// Exactly as Steam writes it on Windows: tabs, escaped backslashes, one library per number.
constexpr const char* steamLibraryFolders = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"contentid"		"4321098765432109876"
		"totalsize"		"0"
		"apps"
		{
			"228980"		"376207845"
		}
	}
	"1"
	{
		"path"		"D:\\SteamLibrary"
		"label"		"Games \"big\" drive"
		"apps"
		{
			"990080"		"85318272634"
		}
	}
}
)";

TEST(KeyValuesParse, ReadsWhatSteamWrites) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"libraryfolders.vdf with escaped Windows paths and quotes",
         steamLibraryFolders,
         R"(libraryfolders{0{path=C:\Program Files (x86)\Steam;label=;contentid=4321098765432109876;totalsize=0;)"
         R"(apps{228980=376207845}};1{path=D:\SteamLibrary;label=Games "big" drive;apps{990080=85318272634}}})"},
        {"an app manifest",
         "\"AppState\"\n{\n\t\"appid\"\t\t\"990080\"\n\t\"installdir\"\t\t\"Hogwarts Legacy\"\n"
         "\t\"InstalledDepots\"\n\t{\n\t\t\"990081\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"123\"\n\t\t}\n\t}\n}\n",
         "AppState{appid=990080;installdir=Hogwarts Legacy;InstalledDepots{990081{manifest=123}}}"},
        {"comments on their own lines and after values; // inside a quoted text is no comment",
         "// written by hand\n\"a\" // the root\n{\n  \"url\" \"https://example.org/x\" // trailing\n  // \"b\" \"c\"\n}\n",
         "a{url=https://example.org/x}"},
        {"Windows line ends, a byte order mark and blocks on one line",
         "\xEF\xBB\xBF\"a\"\r\n{ \"b\" { } \"c\" \"d\" }\r\n", "a{b{};c=d}"},
        {"escapes", R"("k" "back\\slash \"quoted\" tab\tline\nend")", "k=back\\slash \"quoted\" tab\tline\nend"},
        {"UTF-8 keys and texts", "\"Bibliothèque\" \"D:\\\\Jeux\\\\Bibliothèque Steam\"",
         "Bibliothèque=D:\\Jeux\\Bibliothèque Steam"},
        {"several entries at the top", "\"a\" \"1\" \"b\" { \"c\" \"2\" }", "a=1;b{c=2}"},
        {"nothing but space and comments", " \n\t// nothing\n", ""},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        auto parsed = parseKeyValues(c.text);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
        EXPECT_EQ(dump(*parsed), c.want) << c.name;
    }
}

TEST(KeyValuesParse, RemembersLinesAndFindsKeysWithoutRegardToCase) {
    auto parsed = parseKeyValues(steamLibraryFolders);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const KeyValue* folders = findBlock(*parsed, "LibraryFolders");
    ASSERT_NE(folders, nullptr);
    EXPECT_EQ(folders->line, 1);
    const KeyValue* second = folders->find("1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->line, 14);
    ASSERT_NE(second->find("PATH"), nullptr);
    EXPECT_EQ(second->find("PATH")->text, "D:\\SteamLibrary");
    EXPECT_EQ(second->find("missing"), nullptr);
    EXPECT_EQ(findBlock(*parsed, "other"), nullptr);
    auto text = parseKeyValues("\"libraryfolders\" \"not a block\"");
    ASSERT_TRUE(text);
    EXPECT_EQ(findBlock(*text, "libraryfolders"), nullptr);
}

TEST(KeyValuesParse, MalformedTextsFailWithTheirLine) {
    // A truncated copy of Steam's file: it stops inside the second library.
    const std::string full = steamLibraryFolders;
    const std::string secondPath = "\"D:\\\\SteamLibrary\"";
    const std::string truncatedInBlock = full.substr(0, full.find(secondPath) + secondPath.size());
    const std::string truncatedInText = truncatedInBlock.substr(0, truncatedInBlock.size() - 5);

    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"truncated inside a block", truncatedInBlock, "line 16: the text ends inside the block opened on line 15"},
        {"truncated inside a quoted text", truncatedInText, "line 16: the text ends inside a quoted text begun here"},
        {"truncated after a key", "\"a\"\n{\n\"b\"", "line 3: the text ends before the value of \"b\""},
        {"truncated after a backslash", "\"a\" \"b\\", "line 1: the text ends inside a quoted text begun here"},
        {"a key without a value", "\"a\"\n{\n  \"b\"\n}", "line 4: \"b\" has no value before \"}\""},
        {"a closing brace too many", "\"a\" { \"b\" \"c\" }\n}", "line 2: \"}\" without a matching \"{\""},
        {"a block without a key", "{ \"a\" \"b\" }", "line 1: \"{\" where a key was expected"},
        {"a block for a key", "\"a\" { { } }", "line 1: \"{\" where a key was expected"},
        {"unquoted words", "libraryfolders\n{\n}",
         "line 1: unquoted text \"libraryfolders\" where a quoted text, \"{\" or \"}\" was expected"},
        {"an include", "#include \"other.vdf\"",
         "line 1: unquoted text \"#include\" where a quoted text, \"{\" or \"}\" was expected"},
        {"a condition", "\"a\" \"b\" [$WIN32]",
         "line 1: unquoted text \"[$WIN32]\" where a quoted text, \"{\" or \"}\" was expected"},
        {"a single slash", "\"a\" \"b\"\n/ no comment",
         "line 2: unquoted text \"/\" where a quoted text, \"{\" or \"}\" was expected"},
        {"a line break in a quoted text", "\"a\"\n\"b\nc\"", "line 2: a quoted text is not closed before the end of the line"},
        {"an unescaped Windows path", "\"path\" \"D:\\SteamLibrary\"", "line 1: unknown escape \"\\S\" in a quoted text"},
        {"a backslash before a control character", "\"a\" \"b\\\x01\"",
         "line 1: a backslash in a quoted text is not followed by \\, \", n or t"},
        {"a control character", "\"a\" \"b\x01\"", "line 1: a control character in a quoted text"},
        {"a zero byte in a quoted text", std::string("\"a\" \"b\0c\"", 9), "line 1: a control character in a quoted text"},
        {"a zero byte outside", std::string("\"a\" \"b\"\n\0", 9),
         "line 2: unquoted text \"?\" where a quoted text, \"{\" or \"}\" was expected"},
        {"bytes that are not UTF-8", "\"a\" \"b\"\n\"\xff\" \"c\"", "line 2: not UTF-8 text"},
        {"an overlong form", "\"\xC0\xAF\" \"c\"", "line 1: not UTF-8 text"},
        {"a surrogate", "\"\xED\xA0\x80\" \"c\"", "line 1: not UTF-8 text"},
        {"a cut character", "\"a\" \"\xC3", "line 1: not UTF-8 text"},
        {"a long unquoted word is cut in the message", std::string(100, 'x'),
         "line 1: unquoted text \"" + std::string(40, 'x') + "…\" where a quoted text, \"{\" or \"}\" was expected"},
    };
    for (const Case& c : cases) {
        auto parsed = parseKeyValues(c.text);
        ASSERT_FALSE(parsed) << c.name << ": " << dump(*parsed);
        EXPECT_EQ(parsed.error().message(), c.want) << c.name;
    }
}

// Hostile input: deep nesting, many keys, a huge text. Each is refused at its bound, with no
// stack or memory spent beyond it.
TEST(KeyValuesParse, BoundsDepthKeysAndSize) {
    const auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "\"k\" {";
        return s + std::string(static_cast<std::size_t>(depth), '}');
    };
    EXPECT_TRUE(parseKeyValues(nested(16)));
    auto tooDeep = parseKeyValues(nested(17));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().message(), "line 1: blocks nested more than 16 deep");
    auto hostile = parseKeyValues(nested(100000));
    ASSERT_FALSE(hostile);
    EXPECT_EQ(hostile.error().message(), "line 1: blocks nested more than 16 deep");

    const KeyValuesLimits small{.maxBytes = 64, .maxDepth = 2, .maxEntries = 3};
    EXPECT_TRUE(parseKeyValues("\"a\" { \"b\" \"1\" \"c\" \"2\" }", small));
    auto many = parseKeyValues("\"a\" { \"b\" \"1\"\n\"c\" \"2\"\n\"d\" \"3\" }", small);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), "line 3: more than 3 keys");
    auto big = parseKeyValues(std::string(65, ' '), small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "larger than 64 bytes");
    EXPECT_TRUE(parseKeyValues(std::string(64, ' '), small));

    auto huge = parseKeyValues(std::string((1 << 20) + 1, ' '));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "larger than 1048576 bytes");
}

TEST(KeyValuesShownInMessage, CutsLongTextsOnACharacterAndHidesControlCharacters) {
    EXPECT_EQ(shownInMessage("D:\\SteamLibrary"), "D:\\SteamLibrary");
    EXPECT_EQ(shownInMessage("a\nb\tc\x7f"), "a?b?c?");
    EXPECT_EQ(shownInMessage(std::string(41, 'x')), std::string(40, 'x') + "…");
    // "é" is two bytes; the cut falls inside the last one, which goes whole.
    EXPECT_EQ(shownInMessage(std::string(39, 'x') + "éé"), std::string(39, 'x') + "…");
    EXPECT_EQ(shownInMessage("abcdef", 3), "abc…");
}

}  // namespace
}  // namespace orvex
