// The launcher service against a real loopback content service, real files and real processes:
// status and events, the settings and profile operations, the server list and calls by name.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "app/app.h"
#include "session/clientcfg.h"
#include "game/detect.h"
#include "support/https_server.h"
#include "update/selfupdate.h"
#include "session/session.h"
#include "platform/sys.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "buildinfo.h"

#include "app_fixture.h"

// Records are written with designated initializers naming only the fields a case sets; the
// rest are meant to be empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::AppTest;
using orvex::testing::kClient;
using orvex::testing::HttpsServer;
using orvex::testing::readAll;

constexpr const char* kServerList = R"({"schema":1,"servers":[
  {"id":"b","name":"beta","address":"beta.example:7777","region":"EU","players_online":5,"max_players":32,"ping_ms":40},
  {"id":"g","name":"gamma <&>","address":"gamma.example:7777","tags":["pvp","rp"],"featured":true}
]})";

// ---- status and start-up --------------------------------------------------------------------

TEST_F(AppTest, StatusBeforeStartupHasNoGameAndTheFixedVersion) {
    App& app = make({.Channel = "dev"});
    const Status s = app.GetStatus();
    EXPECT_EQ(json::write(toJson(s), 0),
              R"({"game_root":"","game_found":false,"game_running":false,"channel":"dev","version":"0.1.0","busy":false})");
}

TEST_F(AppTest, StartupPutsTheGameFolderIntoStatus) {
    makeGameInHome();  // what the search finds on Linux
    const fs::path chosen = fs::path(tmp / "chosen");
    fs::create_directories(chosen);
    struct Case {
        const char* name;
        std::string installPath;
        std::string want;  // empty: whatever discovery finds here
    };
    const Case cases[] = {
        {"saved folder is used instead of the search", sys::toUtf8(chosen), sys::toUtf8(chosen)},
        {"no saved folder: the search", "", ""},
        {"saved folder gone: the search", sys::toUtf8(tmp / "gone"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App& app = make({.InstallPath = c.installPath});
        window.clear();
        app.OnStartup(window);
        app.waitForTasks();
        const std::string want = c.want.empty() ? FindGamePath() : c.want;
        const auto status = window.payloads("status");
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0]["game_root"], want);
        EXPECT_EQ(status[0]["game_found"], !want.empty());
        EXPECT_EQ(app.GetStatus().GameRoot, want);
        EXPECT_EQ(app.GetSettings().InstallPath, c.installPath) << "the setting itself is kept";
    }
}

TEST_F(AppTest, StartupOffersOnlyANewerLauncher) {
    struct Case {
        const char* name;
        const char* manifest;  // nullptr: none published (404)
        bool offered;
    };
    const Case cases[] = {
        {"newer with exe",
         R"({"version":"0.2.0","min_supported":"0.2.0","notes":"n","exe":{"url":"https://x/o.exe","sha256":"AB","size":3}})",
         true},
        {"same version", R"({"version":"0.1.0","exe":{"url":"https://x/o.exe","sha256":"ab","size":3}})", false},
        {"newer without exe", R"({"version":"0.2.0"})", false},
        {"service has nothing", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer content;
        if (c.manifest) content.write("launcher/release/manifest.json", c.manifest);
        App& app = make({.Channel = "release"}, content);
        window.clear();
        app.OnStartup(window);
        app.waitForTasks();
        const auto offers = window.payloads("update-available");
        ASSERT_EQ(offers.size(), c.offered ? 1u : 0u);
        if (c.offered) {
            EXPECT_EQ(json::write(offers[0], 0),
                      R"({"Available":true,"Mandatory":true,"Version":"0.2.0","URL":"https://x/o.exe","SHA256":"ab","Size":3,"Notes":"n","SelfUpdate":true})");
        }
        EXPECT_EQ(window.count("servers"), 1u) << "the first fetch of the server list";
    }
}

TEST_F(AppTest, ShutdownSavesTheSettingsAndSurvivesAFailedSave) {
    App& app = make({.Channel = "staging", .LastServerURL = "a:1"});
    app.OnShutdown(window);
    EXPECT_EQ(savedConfig().Channel, "staging");
    EXPECT_EQ(savedConfig().LastServerURL, "a:1");

    App& broken = make({.Channel = "dev"}, content, tmp / "no-such-folder" / "settings.json");
    broken.OnShutdown(window);  // logged only
    EXPECT_FALSE(fs::exists(tmp / "no-such-folder"));
}

// ---- play session ---------------------------------------------------------------------------

#ifndef _WIN32
// With nothing claiming steam:// links the launch fails. The desktop's handlers are read once per
// process, and no other test here launches, so the sandbox's empty XDG folders hide any real Steam.
TEST_F(AppTest, AFailedLaunchLeavesTheStagedFilesForALaterCleanUp) {
    publish("release", kClient);
    App& app = makeWithGame();

    const auto r = app.Play("play.example:1", "Nia");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not launch the game (is Steam open?): ")) << r.error().message();
    EXPECT_EQ(percents().back(), 98);
    EXPECT_EQ(window.events().back().payload["busy"], false);
    app.waitForTasks();
    EXPECT_EQ(window.count("game-exited"), 0u) << "no wait task";

    EXPECT_TRUE(fs::exists(inGame(kClient[0].dest)));
    EXPECT_EQ(readAll(inGame(kClientCfgRelative)), clientCfgContent("play.example:1", "Nia"));
    const auto record = readSidecar();
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->Files.size(), 3u) << "both files and the connection file, for the next clean-up";
    EXPECT_TRUE(Cleanup().value_or(false));
    EXPECT_FALSE(fs::exists(inGame(kClientCfgRelative)));
}
#endif

// ---- settings and profile -------------------------------------------------------------------

TEST_F(AppTest, SaveProfileFillsAvatarAndSignInTime) {
    struct Case {
        const char* name;
        Profile in;
        std::string wantSeed;       // AvatarSeed stored
        std::string wantSignedIn;   // empty: the current UTC time
        std::string wantLastPlayer;
    };
    const Case cases[] = {
        {"display name only", {.DisplayName = "Nia"}, "Nia", "", "Nia"},
        {"handle wins over the name", {.DisplayName = "Nia", .DiscordHandle = "nia#1"}, "nia#1", "", "Nia"},
        {"discord id only", {.DiscordID = "42"}, "", "", ""},
        {"given values are kept",
         {.DisplayName = "Nia", .DiscordHandle = "h", .AvatarSeed = "s", .SignedInAt = "2020-01-02T03:04:05Z"},
         "s", "2020-01-02T03:04:05Z", "Nia"},
        {"texts stored as they come", {.DisplayName = "  Nia  "}, "  Nia  ", "", "  Nia  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App& app = make({.LastPlayer = "before"});
        const std::string before = sys::rfc3339Utc(std::chrono::system_clock::now());
        ASSERT_TRUE(app.SaveProfile(c.in));
        const std::string after = sys::rfc3339Utc(std::chrono::system_clock::now());
        const Profile got = app.GetProfile();
        EXPECT_EQ(got.DisplayName, c.in.DisplayName);
        EXPECT_EQ(got.DiscordHandle, c.in.DiscordHandle);
        EXPECT_EQ(got.DiscordID, c.in.DiscordID);
        EXPECT_EQ(got.AvatarSeed, c.wantSeed);
        if (c.wantSignedIn.empty()) {
            EXPECT_TRUE(got.SignedInAt == before || got.SignedInAt == after) << got.SignedInAt;
            EXPECT_EQ(got.SignedInAt.back(), 'Z');
        } else {
            EXPECT_EQ(got.SignedInAt, c.wantSignedIn);
        }
        const Config saved = savedConfig();
        EXPECT_EQ(saved.profile, got) << "saved at once";
        EXPECT_EQ(saved.LastPlayer, c.wantLastPlayer);
    }
}

TEST_F(AppTest, SaveProfileNeedsANameOrId) {
    App& app = make({.LastPlayer = "Nia", .profile = {.DisplayName = "Nia", .AvatarSeed = "Nia"}});
    const auto r = app.SaveProfile({.DiscordHandle = "only-handle"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "profile needs at least a display name");
    EXPECT_EQ(app.GetProfile().DisplayName, "Nia");
    EXPECT_FALSE(fs::exists(configPath())) << "nothing saved";
}

TEST_F(AppTest, ProfileRoundTripKeepsAvatarAndTime) {
    App& app = make();
    ASSERT_TRUE(app.SaveProfile({.DisplayName = "Nia", .DiscordHandle = "nia#1"}));
    const Profile first = app.GetProfile();
    // Once the clock has moved on, a new time would differ.
    ASSERT_TRUE(orvex::testing::waitUntil(
        [&] { return sys::rfc3339Utc(std::chrono::system_clock::now()) != first.SignedInAt; }, 10s));
    ASSERT_TRUE(app.SaveProfile(first));
    EXPECT_EQ(app.GetProfile(), first);
}

TEST_F(AppTest, SignOutEmptiesTheProfileButKeepsLastPlayerAndServer) {
    App& app = make({.LastServerURL = "s:1", .LastPlayer = "Old",
                     .profile = {.DisplayName = "Nia", .DiscordID = "1", .AvatarSeed = "x", .SignedInAt = "t"}});
    EXPECT_EQ(app.GetLastPlayer(), "Nia") << "the profile's name comes first";
    ASSERT_TRUE(app.SignOut());
    EXPECT_EQ(app.GetProfile(), Profile{});
    EXPECT_EQ(app.GetLastPlayer(), "Old");
    EXPECT_EQ(app.GetLastServer(), "s:1");
    const Config saved = savedConfig();
    EXPECT_EQ(saved.profile, Profile{});
    EXPECT_EQ(saved.LastPlayer, "Old");
    EXPECT_EQ(*app.call("GetProfile", json::Value::array()), json::Value::object()) << "an object without keys";
}

TEST_F(AppTest, SetChannelAcceptsExactlyTheThreeChannels) {
    struct Case {
        std::string in;
        std::string stored;  // empty: refused
    };
    const Case cases[] = {{"", "release"}, {"staging", "staging"}, {"dev", "dev"}, {"release", "release"},
                          {"Release", ""}, {"dev ", ""},          {" dev", ""},    {"nightly", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE("channel '" + c.in + "'");
        fs::remove(configPath());
        App& app = make({.Channel = "dev"});
        app.OnStartup(window);
        app.waitForTasks();
        window.clear();

        const auto r = app.SetChannel(c.in);
        app.waitForTasks();
        if (c.stored.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "unknown channel — try release, staging or dev");
            EXPECT_EQ(app.GetStatus().Channel, "dev");
            EXPECT_FALSE(fs::exists(configPath()));
            EXPECT_TRUE(window.events().empty());
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(savedConfig().Channel, c.stored);
            const auto status = window.payloads("status");
            ASSERT_EQ(status.size(), 1u);
            EXPECT_EQ(status[0]["channel"], c.stored);
            EXPECT_EQ(window.count("servers"), 1u) << "the list is fetched again";
        }
    }
}

TEST_F(AppTest, SetChannelWithAFailedSaveKeepsTheChannelInMemoryOnly) {
    App& app = make({.Channel = "dev"}, content, tmp / "missing" / "settings.json");
    app.OnStartup(window);
    app.waitForTasks();
    window.clear();
    const auto r = app.SetChannel("staging");
    app.waitForTasks();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message(), "");
    EXPECT_EQ(app.GetStatus().Channel, "staging");
    EXPECT_TRUE(window.events().empty()) << "no refresh, no status after a failed save";
}

TEST_F(AppTest, SetInstallPathChecksOnlyThatThePathExists) {
    const fs::path file = tmp.write("some-file.txt", "x");
    App& app = make({.InstallPath = "before"});

    const auto missing = app.SetInstallPath(sys::toUtf8(tmp / "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "path doesn't exist: " + sys::toUtf8(tmp / "nope"));
    EXPECT_EQ(app.GetSettings().InstallPath, "before");
    EXPECT_EQ(app.GetSettings().GameRoot, "");
    EXPECT_FALSE(fs::exists(configPath()));

    ASSERT_TRUE(app.SetInstallPath(sys::toUtf8(file))) << "a file is accepted: nothing checks for a folder";
    EXPECT_EQ(app.GetSettings().InstallPath, sys::toUtf8(file));
    EXPECT_EQ(app.GetStatus().GameRoot, sys::toUtf8(file)) << "in use at once";
    EXPECT_EQ(savedConfig().InstallPath, sys::toUtf8(file));
}

TEST_F(AppTest, ClearingTheInstallPathSearchesAgainInTheBackground) {
    makeGameInHome();
    const fs::path chosen = tmp / "chosen";
    fs::create_directories(chosen);
    App& app = make();
    app.OnStartup(window);
    app.waitForTasks();
    ASSERT_TRUE(app.SetInstallPath(sys::toUtf8(chosen)));
    window.clear();

    ASSERT_TRUE(app.SetInstallPath(""));
    EXPECT_EQ(savedConfig().InstallPath, "");
    app.waitForTasks();
    const auto status = window.payloads("status");
    ASSERT_EQ(status.size(), 1u) << "the search announces its result";
    EXPECT_EQ(status[0]["game_root"], FindGamePath());
    EXPECT_EQ(app.GetSettings().GameRoot, FindGamePath());
}

TEST_F(AppTest, CacheSizeAndClearing) {
    App& app = make();
    EXPECT_EQ(app.GetSettings().CacheBytes, 0) << "no cache folder";
    EXPECT_TRUE(app.ClearCache()) << "nothing to remove is success";

    const fs::path cache = *cacheDir();
    tmp.write("appdata/Orvex/cache/aaaa", std::string(100, 'a'));
    tmp.write("appdata/Orvex/cache/sub/deeper/bbbb", std::string(23, 'b'));
    tmp.write("outside/big", std::string(5000, 'c'));
    std::error_code ec;
    fs::create_directory_symlink(tmp / "outside", cache / "link", ec);  // not followed where links exist
    EXPECT_EQ(app.GetSettings().CacheBytes, 123);
    EXPECT_EQ(*App::cacheBytes(), 123);

    ASSERT_TRUE(app.ClearCache());
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(tmp / "outside/big")) << "a link's target is left alone";
    EXPECT_EQ(app.GetSettings().CacheBytes, 0);
}

TEST_F(AppTest, CacheOperationsNeedTheDataFolder) {
    App& app = make();
    for (const char* name : {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME"}) sys::unsetEnv(name);
    if (sys::localAppData()) GTEST_SKIP() << "this platform finds a data folder without the variables";
    const auto cleared = app.ClearCache();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message(), "LOCALAPPDATA not set");
    EXPECT_FALSE(App::cacheBytes());
    EXPECT_EQ(app.GetSettings().CacheBytes, 0) << "the error counts as an empty cache";
}

TEST_F(AppTest, OpenDiscordOAuthOpensTheCommunityLink) {
    App& app = make();
    EXPECT_TRUE(app.OpenDiscordOAuth()) << "before start-up there is no window to ask";
    app.OnStartup(window);
    app.waitForTasks();
    EXPECT_TRUE(app.OpenDiscordOAuth());
    EXPECT_EQ(window.opened(), std::vector<std::string>{std::string(buildinfo::communityInviteURL)});
    EXPECT_EQ(app.GetProfile(), Profile{}) << "nothing is stored";
}

// ---- server list ----------------------------------------------------------------------------

TEST_F(AppTest, ServerListIsEmptyUntilFetchedAndReplacedWhole) {
    App& app = make();
    EXPECT_EQ(*app.call("ListServers", nullptr), json::Value::array()) << "an empty array, not null";

    content.write("servers/list.json", kServerList);
    app.OnStartup(window);
    app.waitForTasks();
    window.clear();

    auto refreshed = app.RefreshServers();
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    ASSERT_TRUE(*refreshed);
    const auto* fetched = &**refreshed;
    ASSERT_EQ(fetched->size(), 2u);
    EXPECT_EQ((*fetched)[0].Name, "gamma <&>") << "sorted: featured first";
    const auto events = window.payloads("servers");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::write(events[0], 0),
              R"([{"id":"g","name":"gamma \u003c\u0026\u003e","address":"gamma.example:7777","region":"","tags":["pvp","rp"],"max_players":0,"players_online":0,"ping_ms":0,"featured":true},)"
              R"({"id":"b","name":"beta","address":"beta.example:7777","region":"EU","tags":null,"max_players":32,"players_online":5,"ping_ms":40,"featured":false}])");
    const std::vector<Server> held = app.ListServers();
    EXPECT_EQ(held, *fetched);

    // The service goes down: the list is dropped, not kept from before, and the copy handed out
    // earlier stays as it was.
    fs::remove(content.root() / "servers/list.json");
    window.clear();
    const auto failed = app.RefreshServers();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HTTP 404 for " + content.url("/servers/list.json"));
    const auto after = window.payloads("servers");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].is_null());
    EXPECT_TRUE(app.ListServers().empty());
    EXPECT_EQ(held.size(), 2u);
}

TEST_F(AppTest, EmptyServerListDocuments) {
    // An empty list stays an empty list; a document that lists no servers at all gives null.
    struct Case {
        const char* doc;
        json::Value want;
    } cases[] = {
        {R"({"servers":[]})", json::Value::array()},
        {R"({"servers":null})", nullptr},
        {R"({"schema":1})", nullptr},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        content.write("servers/list.json", c.doc);
        App& app = make();
        window.clear();
        app.OnStartup(window);
        app.waitForTasks();
        const auto events = window.payloads("servers");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.want);
        EXPECT_EQ(*app.call("RefreshServers", json::Value::array()), c.want);
        EXPECT_EQ(*app.call("ListServers", json::Value::array()), json::Value::array()) << "the cached list is empty";
    }
}

// ---- calls by name --------------------------------------------------------------------------

// The page's tests stand a fake bridge in for the service: it must offer exactly the operations
// the service does, or the page is tested against calls that do not exist.
TEST(AppOperations, TheFakeBridgeOfThePageTestsOffersExactlyTheServicesOperations) {
    const std::string script = testing::readAll(testing::buildPath(ORVEX_SOURCE_DIR "/tests/page/fake-bridge.js"));
    const auto begin = script.find("const OPS = [");
    ASSERT_NE(begin, std::string::npos) << "no list of operations in fake-bridge.js";
    const auto end = script.find("];", begin);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> fake;
    for (auto quote = script.find('"', begin); quote < end; quote = script.find('"', quote + 1)) {
        const auto close = script.find('"', quote + 1);
        fake.push_back(script.substr(quote + 1, close - quote - 1));
        quote = close;
    }
    const std::vector<std::string> service(App::operationNames().begin(), App::operationNames().end());
    EXPECT_EQ(fake, service);
}

TEST_F(AppTest, EveryPageOperationIsCallableByName) {
    const std::vector<std::string_view> names(App::operationNames().begin(), App::operationNames().end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"GetStatus", "GetLastServer", "GetLastPlayer", "GetProfile",
                                                    "SaveProfile", "SignOut", "OpenDiscordOAuth", "GetSettings",
                                                    "SetChannel", "SetInstallPath", "ClearCache", "ListServers",
                                                    "RefreshServers", "Play", "ApplyUpdate", "GetServerBrowser",
                                                    "SetFavourite", "SetServerFilters", "MeasurePings"}));
    App& app = make();
    for (const char* hidden : {"OnStartup", "OnShutdown", "emitStatus", "emitProgress", "refreshServersInternal",
                               "serversCache", "cacheBytes", "getStatus"}) {
        const auto r = app.call(hidden, json::Value::array());
        ASSERT_FALSE(r) << hidden;
        EXPECT_EQ(r.error(), std::string("no operation named ") + hidden);
    }
}

TEST_F(AppTest, CallsByNameConvertArgumentsAndResults) {
    const fs::path folder = tmp / "games";
    fs::create_directories(folder);
    App& app = make({.Channel = "release", .LastServerURL = "s:1", .LastPlayer = "Old"});
    auto call = [&](const char* name, const char* argsJson) {
        return app.call(name, *json::parse(argsJson));
    };
    struct Case {
        const char* name;
        const char* args;
        const char* want;   // the result's JSON text, or the error text when `fails`
        bool fails = false;
    };
    const Case cases[] = {
        {"GetLastServer", "[]", R"("s:1")"},
        {"GetLastPlayer", "null", R"("Old")"},
        {"SaveProfile", R"([{"DISPLAY_NAME":"Nia","discord_handle":"h","unknown":1}])", "null"},
        {"GetProfile", "[]", ""},  // checked below
        {"SaveProfile", R"([{"discord_handle":"h"}])", "profile needs at least a display name", true},
        {"SaveProfile", R"([null])", "profile needs at least a display name", true},
        {"SaveProfile", R"(["Nia"])", "", true},  // the decoder's message
        {"SetChannel", R"(["Dev"])", "unknown channel — try release, staging or dev", true},
        {"SetChannel", R"([7])", "SetChannel: argument 1 must be a text", true},
        {"SetChannel", R"([])", "SetChannel: takes 1 argument(s), got 0", true},
        {"SetChannel", R"({"channel":"dev"})", "SetChannel: arguments must be a list", true},
        {"GetStatus", R"([1])", "GetStatus: takes 0 argument(s), got 1", true},
        {"SetInstallPath", R"(["/no/such/place"])", "path doesn't exist: /no/such/place", true},
        {"Play", R"(["", null])", "could not find Hogwarts Legacy — install it via Steam", true},
        {"Play", R"(["x"])", "Play: takes 2 argument(s), got 1", true},
        {"ApplyUpdate", "[]", "no update available", true},
        {"ClearCache", "[]", "null"},
        {"SignOut", "[]", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        const CallResult r = call(c.name, c.args);
        if (c.fails) {
            ASSERT_FALSE(r) << json::write(*r, 0);
            if (*c.want) EXPECT_EQ(r.error(), c.want);
            else EXPECT_NE(r.error(), "");
        } else if (*c.want) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(json::write(*r, 0), c.want);
        } else {
            ASSERT_TRUE(r) << r.error();
            const json::Value& p = *r;
            EXPECT_EQ(p["display_name"], "Nia");
            EXPECT_EQ(p["discord_handle"], "h");
            EXPECT_EQ(p["avatar_seed"], "h");
            EXPECT_FALSE(p.contains("discord_id")) << "empty fields are left out";
        }
    }

    const CallResult set = call("SetInstallPath", json::write(json::Value::array({sys::toUtf8(folder)}), 0).c_str());
    ASSERT_TRUE(set) << set.error();
    const CallResult settings = call("GetSettings", "[]");
    ASSERT_TRUE(settings);
    EXPECT_EQ(json::write(*settings, 0),
              json::write(json::Value{{"channel", "release"},
                                      {"install_path", sys::toUtf8(folder)},
                                      {"cache_bytes", 0},
                                      {"launcher_version", "0.1.0"},
                                      {"game_root", sys::toUtf8(folder)}},
                          0));
    const CallResult status = call("GetStatus", "[]");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["game_root"], sys::toUtf8(folder));
}

}  // namespace
}  // namespace orvex

