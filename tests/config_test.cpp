#include <gtest/gtest.h>

#include "platform/paths.h"
#include "app/config.h"
#include "platform/sys.h"
#include "support/envguard.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

using orvex::testing::EnvGuard;
using orvex::testing::readAll;
using orvex::testing::TempDir;

TEST(ConfigTest, FoldersFollowLocalAppData) {
    EnvGuard guard{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    sys::unsetEnv("XDG_DATA_HOME");
    sys::unsetEnv("HOME");
    for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        if (value) sys::setEnv("LOCALAPPDATA", value);
        else sys::unsetEnv("LOCALAPPDATA");
        for (auto r : {dataDir(), cacheDir(), stateDir()}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "LOCALAPPDATA not set");
        }
    }
    TempDir tmp;
    sys::setEnv("LOCALAPPDATA", sys::toUtf8(tmp.path()));
    EXPECT_EQ(*dataDir(), tmp.path() / "Orvex");
    EXPECT_EQ(*cacheDir(), tmp.path() / "Orvex" / "cache");
    EXPECT_EQ(*stateDir(), tmp.path() / "Orvex" / "state");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Orvex")) << "folder functions create nothing";
}

#ifndef _WIN32
TEST(ConfigTest, LinuxFallsBackToTheXdgDataFolder) {
    EnvGuard guard{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    struct Case {
        const char* name;
        const char* localAppData;
        const char* xdgDataHome;
        const char* home;
        const char* want;  // nullptr: "LOCALAPPDATA not set"
    };
    const Case cases[] = {
        {"LOCALAPPDATA wins", "/la", "/xdg", "/home/u", "/la/Orvex"},
        {"then XDG_DATA_HOME", "", "/xdg", "/home/u", "/xdg/Orvex"},
        {"then HOME", nullptr, "", "/home/u", "/home/u/.local/share/Orvex"},
        {"none of them", "", nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [n, v] : {std::pair{"LOCALAPPDATA", c.localAppData}, {"XDG_DATA_HOME", c.xdgDataHome}, {"HOME", c.home}}) {
            if (v) sys::setEnv(n, v);
            else sys::unsetEnv(n);
        }
        const auto r = dataDir();
        if (c.want) EXPECT_EQ(r.value_or(""), std::filesystem::path(c.want));
        else EXPECT_EQ(r.error().message(), "LOCALAPPDATA not set");
    }
}
#endif

TEST(ConfigTest, SavedBytesAreExact) {
    struct Case {
        const char* name;
        Config config;
        std::string want;
    };
    Config full{"dev", "C:\\Games\\HL", "play.example.org:7777", "Tom & <Jerry>",
                {"Tom", "tom#1", "42", "seed", "2026-12-15T10:00:00Z"}};
    const Case cases[] = {
        {"only channel", Config{"release", "", "", "", {}}, "{\n  \"channel\": \"release\",\n  \"profile\": {}\n}"},
        {"nothing set", Config{}, "{\n  \"profile\": {}\n}"},
        {"every field, escapes", full,
         "{\n  \"channel\": \"dev\",\n  \"install_path\": \"C:\\\\Games\\\\HL\",\n"
         "  \"last_server_url\": \"play.example.org:7777\",\n  \"last_player\": \"Tom \\u0026 \\u003cJerry\\u003e\",\n"
         "  \"profile\": {\n    \"display_name\": \"Tom\",\n    \"discord_handle\": \"tom#1\",\n"
         "    \"discord_id\": \"42\",\n    \"avatar_seed\": \"seed\",\n"
         "    \"signed_in_at\": \"2026-12-15T10:00:00Z\"\n  }\n}"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp / "orvex-launcher.json";
        ASSERT_TRUE(saveConfig(path, c.config));
        EXPECT_EQ(readAll(path), c.want);
        EXPECT_FALSE(std::filesystem::exists(tmp / "orvex-launcher.json.tmp"));
        const auto back = loadConfig(path);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.config);
    }
}

#ifndef _WIN32
TEST(ConfigTest, SavedFileIsPrivate) {
    TempDir tmp;
    ASSERT_TRUE(saveConfig(tmp / "c.json", Config{"dev", "", "", "", {}}));
    EXPECT_EQ(std::filesystem::status(tmp / "c.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}
#endif

TEST(ConfigTest, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        Config want;
    };
    const Case cases[] = {
        {"keys in any letter case", R"({"CHANNEL":"dev","Last_Player":"Ann","PROFILE":{"Display_Name":"Ann"}})", true,
         Config{"dev", "", "", "Ann", {"Ann", "", "", "", ""}}},
        {"unknown keys ignored", R"({"channel":"dev","theme":"dark","profile":{"x":1}})", true, Config{"dev", "", "", "", {}}},
        {"null leaves a field empty", R"({"channel":null,"profile":null})", true, Config{}},
        {"escapes read back", R"({"last_player":"a\u0026b"})", true, Config{"", "", "", "a&b", {}}},
        {"white space after the value", "{}\n\n", true, Config{}},
        {"empty file", "", false, {}},
        {"truncated", R"({"channel":"de)", false, {}},
        {"number for a text", R"({"channel":7})", false, {}},
        {"profile of the wrong type", R"({"profile":"me"})", false, {}},
        {"not an object", R"(["dev"])", false, {}},
        {"trailing garbage", R"({"channel":"dev"} x)", false, {}},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp.write("c.json", c.text);
        const auto r = loadConfig(path);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (c.ok) EXPECT_EQ(*r, c.want);
        else EXPECT_FALSE(r.error().message().empty());
    }
}

// The server browser's keys come after "profile", each only when it holds something, so a file
// that has none is byte for byte what it was, and the keys before them keep their exact form
// (a launcher that knows only those ignores the rest, as it ignores any unknown key).
TEST(ConfigTest, ServerBrowserKeysFollowTheProfileAndReadBack) {
    Config c{"release", "", "eu.example:7777", "Ann", {"Ann", "", "", "", ""}};
    c.Favourites = {{"eu.example:7777", "Hogsmeade <EU>", ""}, {"[::1]:7000", "", ""}};
    c.Recent = {{"eu.example:7777", "Hogsmeade <EU>", "2026-12-17T20:00:00Z"}};
    c.Filters = {"EU West", true, false, {"PvE", "Roleplay"}};
    TempDir tmp;
    const auto path = tmp / "orvex-launcher.json";
    ASSERT_TRUE(saveConfig(path, c));
    EXPECT_EQ(readAll(path),
              "{\n  \"channel\": \"release\",\n  \"last_server_url\": \"eu.example:7777\",\n"
              "  \"last_player\": \"Ann\",\n  \"profile\": {\n    \"display_name\": \"Ann\"\n  },\n"
              "  \"favourite_servers\": [\n    {\n      \"address\": \"eu.example:7777\",\n"
              "      \"name\": \"Hogsmeade \\u003cEU\\u003e\"\n    },\n    {\n      \"address\": \"[::1]:7000\"\n    }\n  ],\n"
              "  \"recent_servers\": [\n    {\n      \"address\": \"eu.example:7777\",\n"
              "      \"name\": \"Hogsmeade \\u003cEU\\u003e\",\n      \"played_at\": \"2026-12-17T20:00:00Z\"\n    }\n  ],\n"
              "  \"server_filters\": {\n    \"region\": \"EU West\",\n    \"hide_full\": true,\n"
              "    \"hide_empty\": false,\n    \"tags\": [\n      \"PvE\",\n      \"Roleplay\"\n    ]\n  }\n}");
    const auto back = loadConfig(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);

    // Cleared again, the file is the one an earlier launcher wrote.
    c.Favourites.clear();
    c.Recent.clear();
    c.Filters = {};
    ASSERT_TRUE(saveConfig(path, c));
    EXPECT_EQ(readAll(path), "{\n  \"channel\": \"release\",\n  \"last_server_url\": \"eu.example:7777\",\n"
                             "  \"last_player\": \"Ann\",\n  \"profile\": {\n    \"display_name\": \"Ann\"\n  }\n}");
}

TEST(ConfigTest, ServerBrowserKeysFollowTheReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"null lists and filters", R"({"favourite_servers":null,"recent_servers":null,"server_filters":null})", true},
        {"keys in another case", R"({"Favourite_Servers":[{"ADDRESS":"a:1"}]})", true},
        {"a favourite that is not an object", R"({"favourite_servers":["a:1"]})", false},
        {"a list that is not a list", R"({"recent_servers":{"address":"a:1"}})", false},
        {"a flag that is a text", R"({"server_filters":{"hide_full":"yes"}})", false},
        {"a tag that is a number", R"({"server_filters":{"tags":[1]}})", false},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = loadConfig(tmp.write("c.json", c.text));
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    }
    const auto r = loadConfig(tmp.write("c.json", R"({"Favourite_Servers":[{"ADDRESS":"a:1","name":null}]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Favourites, (std::vector<SavedServer>{{"a:1", "", ""}}));
}

TEST(ConfigTest, MissingFileIsAnEmptyRecordAndCreatesNothing) {
    TempDir tmp;
    for (const char* rel : {"absent.json", "no/such/folder/absent.json"}) {
        const auto r = loadConfig(tmp / rel);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, Config{});
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ConfigTest, SaveIntoMissingFolderFailsAndKeepsNothing) {
    TempDir tmp;
    const auto r = saveConfig(tmp / "no/such/c.json", Config{"dev", "", "", "", {}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNotFound());
}

TEST(ConfigTest, ExtraKeyIsGoneAfterTheNextSave) {
    TempDir tmp;
    const auto path = tmp.write("c.json", R"({"channel":"staging","window":{"x":1}})");
    const auto loaded = loadConfig(path);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(saveConfig(path, *loaded));
    EXPECT_EQ(readAll(path), "{\n  \"channel\": \"staging\",\n  \"profile\": {}\n}");
}

// A text that is not UTF-8 (a switch typed in another encoding, bytes from a file name) is
// saved with U+FFFD in place of each byte that does not belong, so the file stays readable.
TEST(ConfigTest, BytesThatAreNotUtf8AreSavedAsReplacementCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string in;
        std::string want;  // read back
    };
    const Case cases[] = {
        {"a lone byte", "\xff", fffd},
        {"Latin-1 letters", "caf\xe9 cr\xe8me", "caf" + fffd + " cr" + fffd + "me"},
        {"a cut sequence", "Ron\xc3", "Ron" + fffd},
        {"an overlong slash", "a\xc0\xaf" "b", "a" + fffd + fffd + "b"},
        {"an encoded surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"well-formed texts stay", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\xa7\x99", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\xa7\x99"},
    };
    TempDir tmp;
    const auto path = tmp / "orvex-launcher.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(saveConfig(path, Config{c.in, c.in, c.in, c.in, {c.in, "", "", "", ""}}));
        const auto back = loadConfig(path);
        ASSERT_TRUE(back) << back.error().message() << "\n" << readAll(path);
        EXPECT_EQ(*back, (Config{c.want, c.want, c.want, c.want, {c.want, "", "", "", ""}}));
    }
    ASSERT_TRUE(saveConfig(path, Config{"\xff", "", "", "", {}}));
    EXPECT_EQ(readAll(path), "{\n  \"channel\": \"\\ufffd\",\n  \"profile\": {}\n}");
}

TEST(ConfigTest, AFolderInPlaceOfTheFileIsAnError) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "c.json");
    const auto r = loadConfig(tmp / "c.json");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().isNotFound());
}

}  // namespace
}  // namespace orvex
