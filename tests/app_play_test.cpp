// Play sessions of the launcher service end to end: the loopback content service, real staging
// into a game folder, a fake Steam that starts a fake game, and the clean-up after it exits.
// These tests start game processes, so CTest runs them alone (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/app.h"
#include "update/selfupdate.h"
#include "session/clientcfg.h"
#include "support/fakegame.h"
#include "support/fakesteam.h"
#include "support/tempdir.h"
#include "session/session.h"
#include "game/spawn.h"
#include "platform/sys.h"

#include "app_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers name only what a case sets

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::AppTest;
using orvex::testing::kClient;
using orvex::testing::FakeGame;
using orvex::testing::FakeSteam;
using orvex::testing::readAll;
using orvex::testing::TempDir;

// One fake Steam for the whole process: the desktop's link handlers are looked up once.
FakeSteam& steam() {
    static TempDir root;
    static FakeSteam instance(root.path());
    return instance;
}

class PlayTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        steam().useInThisProcess();
        steam().setGameLifetime(1500ms);
    }
    void TearDown() override {
        steam().endGames();
        AppTest::TearDown();
    }

};

TEST_F(PlayTest, WholeSessionStagesLaunchesWaitsAndCleansUp) {
    publish("release", kClient);
    App& app = makeWithGame();
    const auto before = testing::snapshotTree(game);  // no Mods folder: staging creates it

    const auto played = app.Play("play.example:7777", "");
    ASSERT_TRUE(played) << played.error().message();

    // What the page heard before the call returned: busy, the progress of every step, released.
    const auto events = window.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().name, "status");
    EXPECT_EQ(events.front().payload["busy"], true);
    EXPECT_EQ(events.back().name, "status");
    EXPECT_EQ(events.back().payload["busy"], false);
    EXPECT_EQ(events.back().payload["game_root"], sys::toUtf8(game));

    const std::vector<int> p = percents();
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 5);
    EXPECT_EQ(p[p.size() - 2], 100) << "the last report of the staging";
    EXPECT_EQ(p.back(), 98);
    for (std::size_t i = 2; i + 1 < p.size(); ++i) {
        EXPECT_GE(p[i], 10);
        EXPECT_GE(p[i], p[i - 1]) << "staging only moves forward";
    }
    const auto progress = window.payloads("progress");
    EXPECT_EQ(progress[0]["status"], "Checking install…");
    EXPECT_EQ(progress[1]["status"], "Checking for Orvex updates…");
    EXPECT_EQ(progress.back()["status"], "Launching Hogwarts Legacy via Steam…");
    // The task bar follows the same steps and is cleared once the game is on its way; the
    // window hears how the session ended, for a player looking elsewhere.
    const auto bar = window.taskProgress();
    ASSERT_GE(bar.size(), 3u);
    EXPECT_EQ(bar.front(), (testing::Recorder::TaskProgress{0.0, false}));
    EXPECT_EQ(bar[bar.size() - 2], (testing::Recorder::TaskProgress{0.98, false}));
    EXPECT_EQ(bar.back(), (testing::Recorder::TaskProgress{std::nullopt, false}));
    using Note = std::pair<std::string, std::string>;
    EXPECT_EQ(window.notes(), (std::vector<Note>{{"Hogwarts Legacy is starting",
                                                  "Playing on play.example:7777. Orvex will clean up when you close "
                                                  "Hogwarts Legacy."}}));

    // The choice is remembered with the default name, and the game got it too.
    EXPECT_EQ(savedConfig().LastServerURL, "play.example:7777");
    EXPECT_EQ(savedConfig().LastPlayer, "Wizard");
    EXPECT_EQ(readAll(inGame(kClientCfgRelative)), clientCfgContent("play.example:7777", "Wizard"));
    EXPECT_EQ(readAll(inGame(kClient[0].dest)), "client library");
    const auto launches = steam().waitForLaunches(1, 10s);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].uri, "steam://rungameid/990080");

    // After the game exits: everything placed is gone, then "game-exited" with null.
    ASSERT_TRUE(window.waitFor("game-exited", 1, 30s));
    const auto exited = window.payloads("game-exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_TRUE(exited[0].is_null());
    EXPECT_EQ(window.events().back().name, "game-exited") << "no status follows";
    EXPECT_FALSE(fs::exists(inGame(kClient[0].dest)));
    EXPECT_FALSE(fs::exists(inGame(kClient[1].dest)));
    EXPECT_FALSE(fs::exists(inGame(kClientCfgRelative)));
    EXPECT_EQ(testing::snapshotTree(game), before) << "every file and folder the session made is gone";
    EXPECT_EQ(readSidecar().value_or(std::nullopt), std::nullopt);
}

// Whether the wait sees such a short-lived game or gives up after its limit, the session ends
// the same way.
TEST_F(PlayTest, AGameGoneAtOnceStillEndsTheSession) {
    publish("release", kClient);
    steam().setGameLifetime(0ms);
    App& app = makeWithGame(1500ms);
    ASSERT_TRUE(app.Play("play.example:7777", "Nia"));
    ASSERT_TRUE(window.waitFor("game-exited", 1, 30s));
    EXPECT_FALSE(fs::exists(inGame(kClient[0].dest)));
    EXPECT_FALSE(fs::exists(inGame(kClientCfgRelative)));
    EXPECT_EQ(readSidecar().value_or(std::nullopt), std::nullopt);
}

TEST_F(PlayTest, OnlyOneOfTwoOverlappingPlaysProceeds) {
    // A slow file keeps the first session staging while the second call comes in.
    publish("release", {{"Phoenix/Binaries/Win64/Mods/Orvex/slow.pak",
                         content.url("/_test/slow?bytes=4000&chunk=100&delay_ms=40"),
                         content.url("/_test/bytes/4000")}});
    App& app = makeWithGame();

    auto first = std::async(std::launch::async, [&] { return app.Play("one.example:1", "One"); });
    if (!window.waitFor("progress", 3, 30s)) {
        const auto ended = first.get();
        FAIL() << "the first session never reached its staging: " << (ended ? "ok" : ended.error().message());
    }
    ASSERT_TRUE(app.GetStatus().Busy);

    const auto second = app.Play("two.example:2", "Two");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "a session is already in flight");
    EXPECT_TRUE(app.GetStatus().Busy) << "the flag stays with the first call";

    const auto firstResult = first.get();
    ASSERT_TRUE(firstResult) << firstResult.error().message();
    std::size_t claims = 0;
    for (const json::Value& s : window.payloads("status")) claims += s["busy"] == true;
    EXPECT_EQ(claims, 1u) << "the refused call sent nothing";
    EXPECT_EQ(window.notes().size(), 1u) << "nor told the player anything";
    EXPECT_EQ(savedConfig().LastServerURL, "one.example:1");
    EXPECT_EQ(readAll(inGame(kClientCfgRelative)), clientCfgContent("one.example:1", "One"));
    ASSERT_TRUE(window.waitFor("game-exited", 1, 30s));
}

TEST_F(PlayTest, ChecksBeforeAnythingChanges) {
    publish("release", kClient);
    struct Case {
        const char* name;
        bool gameKnown;
        bool gameRunning;
        std::string server;
        std::string want;
    };
    const Case cases[] = {
        {"no game beats no address", false, false, "", "could not find Hogwarts Legacy — install it via Steam"},
        {"game already running", true, true, "play.example:1", "Hogwarts Legacy is already running — close it first"},
        {"no address", true, false, "", "enter a server address or select a server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configPath());
        App& app = make({.Channel = "release", .InstallPath = c.gameKnown ? sys::toUtf8(game) : "",
                         .LastServerURL = "before"},
                        content, configPath());
        app.OnStartup(window);
        app.waitForTasks();
        window.clear();
        std::optional<FakeGame> running;
        if (c.gameRunning) {
            running = FakeGame::start({.lifetime = 20s});
            ASSERT_NE(waitForGameStart(10s), 0u) << "the fake game shows in the process list";
        }
        const auto requestsBefore = content.requests().size();

        const auto r = app.Play(c.server, "Nia");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(percents(), std::vector<int>{0});
        using Note = std::pair<std::string, std::string>;
        EXPECT_EQ(window.notes(), (std::vector<Note>{{"Orvex could not start the game", c.want}}));
        ASSERT_FALSE(window.taskProgress().empty());
        EXPECT_EQ(window.taskProgress().back().fraction, std::nullopt) << "the task bar is cleared";
        const auto status = window.payloads("status");
        ASSERT_EQ(status.size(), 2u);
        EXPECT_EQ(status[0]["busy"], true);
        EXPECT_EQ(status[1]["busy"], false);
        EXPECT_FALSE(fs::exists(configPath())) << "nothing saved";
        EXPECT_EQ(app.GetLastServer(), "before");
        EXPECT_EQ(content.requests().size(), requestsBefore) << "nothing fetched";
        EXPECT_FALSE(fs::exists(inGame("Phoenix/Binaries/Win64/Mods")));
        EXPECT_FALSE(app.GetStatus().Busy);
    }
}

// Where the connection file goes stands the player's own file or a link: the session stops with
// the refusal before anything is staged, and whatever stood there stays as it was.
TEST_F(PlayTest, AConnectionFileThatIsNotTheLaunchersStopsTheSessionBeforeStaging) {
    publish("release", kClient);
    const fs::path cfg = inGame(kClientCfgRelative);
    const fs::path target = tmp / "outside/notes.txt";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"the player's own file", [&] { tmp.write("library/steamapps/common/Hogwarts Legacy/" + std::string(kClientCfgRelative), "mine"); }},
#ifndef _WIN32
        {"a link to a file elsewhere",
         [&] {
             tmp.write("outside/notes.txt", "a file outside the game folder");
             fs::create_symlink(target, cfg);
         }},
        {"a link to nothing", [&] { fs::create_symlink(target, cfg); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target.parent_path());
        c.arrange();
        const auto before = std::pair(testing::snapshotTree(game), testing::snapshotTree(target.parent_path()));
        const bool wasLink = fs::is_symlink(cfg);
        App& app = makeWithGame();

        const auto r = app.Play("play.example:7777", "Nia");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "could not write client config: A file already exists at:\n  " +
                                           sys::toUtf8(cfg) +
                                           "\n\nOrvex will not overwrite files it didn't place. Move it aside and try again.");
        EXPECT_EQ(window.events().back().payload["busy"], false);
        EXPECT_EQ(std::pair(testing::snapshotTree(game), testing::snapshotTree(target.parent_path())), before);
        EXPECT_EQ(fs::is_symlink(cfg), wasLink);
        EXPECT_EQ(readSidecar().value_or(std::nullopt), std::nullopt) << "nothing staged";
        EXPECT_EQ(percents(), (std::vector<int>{0, 5})) << "refused before staging began";
        fs::remove(cfg);
    }
}

TEST_F(PlayTest, FailuresAfterTheChecksKeepTheSavedChoice) {
    struct Case {
        const char* name;
        std::string manifest;  // empty: none published
        std::string want;      // the whole message
    };
    const Case cases[] = {
        {"manifest unreachable", "",
         "could not reach Orvex CDN: HTTP 404 for " + content.url("/client/release/manifest.json")},
        {"staging refuses the manifest", R"({"version":"1","files":[]})", "Client manifest is empty or unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(content.root() / "client/release/manifest.json");
        if (!c.manifest.empty()) content.write("client/release/manifest.json", c.manifest);
        App& app = makeWithGame();
        const auto r = app.Play("play.example:1", "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_EQ(savedConfig().LastServerURL, "play.example:1");
        EXPECT_EQ(savedConfig().LastPlayer, "Wizard");
        EXPECT_EQ(window.events().back().payload["busy"], false);
        EXPECT_EQ(window.count("game-exited"), 0u);
        EXPECT_FALSE(fs::exists(inGame(kClientCfgRelative)));
    }
}

}  // namespace
}  // namespace orvex

