// The launcher as a player goes through it: the real program with its real page and service, on
// an X server of the test's own, against a loopback content host on the build-time content
// address (a channel and server list made by orvex-publish), with a fake Steam that starts the
// fake game. The page is driven through WebKitWebDriver; what the player sees at each step is kept
// as PNG files under the build folder (tests/shell/artefacts/<test>/).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "buildinfo.h"
#include "content/download.h"
#include "devserve/devserver.h"
#include "harness.h"
#include "sessionbus.h"
#include "support/contenthost.h"
#include "support/fakegame.h"
#include "support/fakesteam.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "support/watch_linux.h"
#include "support/webdriver_linux.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Environment;
using testing::holdsHandleOn;
using testing::Rect;
using testing::readAll;
using testing::snapshotTree;
using testing::TempDir;
using testing::Tree;
using testing::WebDriverError;
using testing::WebDriverSession;
using testing::XServer;

// Limits for a machine under load; a healthy start takes about a second.
constexpr auto kStartLimit = 120s;
constexpr auto kPageLimit = 90s;
constexpr auto kStepLimit = 60s;

const std::string kReady = "Ready. Pick a server or enter one manually.";


std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

struct ClientFile {
    std::string dest;
    std::string content;
};

// The "release" client: two files in the client's mod folder, one beside the game's binaries.
const std::vector<ClientFile> kClient = {
    {"Phoenix/Binaries/Win64/Mods/Orvex/OrvexClient.dll", std::string(300000, 'C')},
    {"Phoenix/Binaries/Win64/Mods/Orvex/data/lang/en.json", R"({"hello":"Hello, wizard"})"},
    {"Phoenix/Binaries/Win64/orvex_loader.dll", std::string(70000, 'L')},
};

constexpr const char* kServerList = R"({"schema":1,"servers":[
  {"id":"eu-1","name":"Hogsmeade EU","address":"eu.orvex.test:7777","region":"EU","tags":["pve","events"],
   "max_players":64,"players_online":23,"ping_ms":31,"featured":true},
  {"id":"na-1","name":"Forbidden Forest NA","address":"na.orvex.test:7777","region":"NA","tags":["pvp"],
   "max_players":32,"players_online":7,"ping_ms":96},
  {"id":"oc-1","name":"Highlands OCE","address":"203.0.113.9:7777","region":"OCE","tags":[],
   "max_players":16,"players_online":0,"ping_ms":0}]})";

// Holds back the requests that wait on it until it opens.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        opened_.notify_all();
    }
    void waitOpen() {
        std::unique_lock lock(m_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable opened_;
    bool open_ = false;
};

class WindowFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        gameRoot = testing::makeFakeGameInstall(box.home() / ".steam/steam");
        // What the player had there before: game data and another mod beside Orvex.
        tmp.write("home/.steam/steam/steamapps/common/Hogwarts Legacy/Phoenix/Content/Paks/pakchunk0.pak", "game data");
        tmp.write("home/.steam/steam/steamapps/common/Hogwarts Legacy/Phoenix/Binaries/Win64/Mods/OtherMod/other.dll",
                  "someone else's mod");
        fs::create_directories(tmp / "work");
        startContentHost();
        publishClient();
        tmp.write("content/servers/list.json", kServerList);
        // Its games live until the test ends them, as a player closes the game.
        steam = std::make_unique<testing::FakeSteam>(tmp / "steam", 10min);
        fs::remove_all(artefacts());
        x = std::make_unique<XServer>(tmp / "x");
    }

    void TearDown() override {
        if (window && !fs::exists(exitFile())) snapshot("end");
        session.reset();
        desktopBus.reset();
        bus.reset();  // once nothing on it is left
        x.reset();
        steam.reset();
        gate->open();  // nothing stays held once the test is over
        if (server) server->stop();
    }

    void startContentHost() {
        auto s = testing::startContentHost(tmp / "content");
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }

    void publish(std::vector<std::string> args) {
        testing::ProcessOptions o;
        o.args = std::move(args);
        const testing::ProcessResult r = testing::runProcess(ORVEX_PUBLISH_EXE, o);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    void publishClient() {
        for (const ClientFile& f : kClient) tmp.write("client-src/" + f.dest, f.content);
        publish({"client", "--out", (tmp / "content").string(), "--channel", "release", "--base-url",
                 "https://" + std::string(buildinfo::contentHost), "--from", (tmp / "client-src").string(), "--version",
                 "1.0.0"});
    }

    // A player who has been here before: no welcome dialog.
    void seedSettings(const std::string& json) { tmp.write("work/orvex-launcher.json", json); }

    fs::path artefacts() const { return fs::path(ORVEX_ARTEFACTS_DIR) / currentTestName(); }
    fs::path exitFile() const { return tmp / "exit-status"; }
    fs::path settingsFile() const { return tmp / "work/orvex-launcher.json"; }
    fs::path cache() const { return box.dataDir() / "cache"; }
    std::string log() const { return readAll(box.dataDir() / "launcher.log"); }
    // The launcher's log and what it wrote to its standard error (a sanitizer's report lands
    // there), which WebDriver's log collects.
    std::string diagnostics() const {
        return log() + "\n---- standard error (through WebDriver's log) ----\n" + readAll(tmp / "driver.log");
    }

    json::Value settings() const {
        auto v = json::parse(readAll(settingsFile()));
        return v ? *v : json::Value(nullptr);
    }

    // The sandboxed home and data folders, the fake Steam's link handler, the test's display.
    Environment environment() const {
        Environment env = box.environment();
        for (const auto& [k, v] : steam->environment()) env[k] = v;
        for (const auto& [k, v] : x->environment()) env[k] = v;
        // The desktop's shared data (schemas, icons) as on any machine; the Steam link's handler
        // still comes from the fake Steam's own folders, which rank first.
        env["XDG_DATA_DIRS"] = *env["XDG_DATA_DIRS"] + ":/usr/local/share:/usr/share";
        // No bus but the test's own, if any: the desktop's would show the test's notifications.
        env["DBUS_SESSION_BUS_ADDRESS"] = desktopBus ? std::optional(desktopBus->address()) : std::nullopt;
        env["XDG_RUNTIME_DIR"] = std::nullopt;
        env["ORVEX_AUTOMATION"] = "1";
        for (const auto& [k, v] : extraEnv) env[k] = v;
        return env;
    }

    // Starts `launcher` through WebDriver, by way of a small script that records its exit status,
    // and waits until its page runs with the bridge in place.
    void start(const fs::path& launcher = testing::launcherExe()) {
        fs::remove(exitFile());
        const fs::path wrapper = tmp.write(
            "launcher.sh", "#!/bin/sh\n'" + launcher.string() + "' \"$@\"\necho $? > '" + exitFile().string() + "'\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        WebDriverSession::Options o;
        o.driver = ORVEX_WEBDRIVER_EXE;
        o.driverArgs = {"--host=127.0.0.1"};
        o.capabilities = testing::webkitCapabilities(wrapper, {});
        o.env = environment();
        o.workingDir = tmp / "work";
        o.log = tmp / "driver.log";
        o.startLimit = std::chrono::duration_cast<std::chrono::seconds>(kStartLimit);
        session = std::make_unique<WebDriverSession>(o);
        ASSERT_TRUE(session->waitForPage(kPageLimit)) << "the page did not come up\n" << log();
        const auto w = x->waitForWindow("Orvex", kPageLimit);
        ASSERT_TRUE(w) << "no window named Orvex";
        window = *w;
    }

    // The launcher's exit status, once it has ended.
    std::optional<int> exitStatus(std::chrono::milliseconds limit = 60s) const {
        std::optional<int> status;
        testing::waitUntil(
            [&] {
                const std::string text = readAll(exitFile());
                if (text.empty() || text.back() != '\n') return false;
                status = std::stoi(text);
                return true;
            },
            limit);
        return status;
    }

    json::Value page(const std::string& script, json::Value args = json::Value::array()) {
        return session->execute(script, std::move(args));
    }
    std::string text(const std::string& selector) {
        return page("return document.querySelector(arguments[0]).textContent;", json::Value::array({selector}))
            .get<std::string>();
    }
    bool shown(const std::string& selector) {
        return page("const e = document.querySelector(arguments[0]); return !e.hidden && e.getClientRects().length > 0;",
                    json::Value::array({selector}))
            .get<bool>();
    }
    std::string statusLine() { return text("#status"); }

    // Waits until the element shows `want`; fails with what it last showed.
    ::testing::AssertionResult waitForText(const std::string& selector, const std::string& want,
                                           std::chrono::milliseconds limit = kStepLimit) {
        std::string last;
        if (testing::waitUntil(
                [&] {
                    last = text(selector);
                    return last == want;
                },
                limit, 100ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << selector << " shows \"" << last << "\", not \"" << want << "\"\n"
                                             << log();
    }
    ::testing::AssertionResult waitForStatus(const std::string& want, std::chrono::milliseconds limit = kStepLimit) {
        return waitForText("#status", want, limit);
    }

    void click(const std::string& selector) { session->click(session->findElement(selector)); }
    void type(const std::string& selector, const std::string& keys) {
        session->sendKeys(session->findElement(selector), keys);
    }

    // Each step the page shows on "progress" events: the status line and the bar's width, once per
    // change (a download's byte counts come as further events of the same step). The recorder
    // subscribes after the page, so it runs once the page has drawn the event.
    void recordProgress() {
        page(R"(
            window.flowProgress = [];
            window.orvex.runtime.on('progress', () => {
                const step = [document.getElementById('status').textContent, document.getElementById('progressfill').style.width];
                const last = window.flowProgress[window.flowProgress.length - 1];
                if (!last || last[0] !== step[0] || last[1] !== step[1]) window.flowProgress.push(step);
            });)");
    }
    json::Value progressSeen() { return page("return window.flowProgress;"); }

    // A real click of the primary button on the element, through the X server.
    void pressWithPointer(const std::string& selector) {
        const json::Value at = page(
            "const b = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
            json::Value::array({selector}));
        const Rect g = x->geometry(window);
        x->xdotool({"mousemove", "--", std::to_string(g.x + at[0].get<int>()), std::to_string(g.y + at[1].get<int>())});
        x->xdotool({"click", "1"});
    }

    // The page's own close button: the launcher ends cleanly and leaves its settings saved.
    void closeWithThePageButton() {
        fs::remove(settingsFile());
        pressWithPointer("#btn-close");
        EXPECT_EQ(exitStatus(), 0) << diagnostics();
        EXPECT_NE(log().find("window shell: run returned cleanly"), std::string::npos) << log();
        EXPECT_TRUE(fs::exists(settingsFile())) << "saved on the way out";
    }

    // The launcher's window as the player sees it, under the test's artefacts.
    void snapshot(const std::string& name) {
        try {
            if (window && x->isShown(window)) x->saveWindow(window, artefacts() / (name + ".png"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "snapshot " << name << ": " << e.what();
        }
    }

    TempDir tmp;
    testing::Sandbox box{tmp.path()};  // home/, appdata/ and empty desktop folders in tmp
    fs::path gameRoot;
    std::unique_ptr<devserve::DevServer> server;
    std::unique_ptr<testing::FakeSteam> steam;
    std::unique_ptr<XServer> x;
    std::unique_ptr<testing::SessionBus> desktopBus;  // where a test gives the launcher a desktop bus
    std::unique_ptr<WebDriverSession> session;
    XServer::Window window = 0;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();  // for requests held back
    Environment extraEnv;  // a test's own changes to the launcher's environment
    std::unique_ptr<testing::SessionBus> bus;  // when the test gives the launcher a session bus
};

// The game folder while the client is staged and the connection file written.
Tree withClient(Tree t) {
    for (const ClientFile& f : kClient) {
        t[f.dest] = f.content;
        for (fs::path p = fs::path(f.dest).parent_path(); !p.empty(); p = p.parent_path())
            t.emplace(p.generic_string(), "<dir>");
    }
    t["Phoenix/Binaries/Win64/orvex-client.cfg"] = "sv_host = eu.orvex.test:7777\nsv_port = 11779\ncl_name = Tester\ncl_debug = 0\n";
    return t;
}

json::Value shownAt(const std::string& status, int percent) {
    return json::Value::array({status, std::to_string(percent) + "%"});
}

TEST_F(WindowFlowTest, FirstStartPicksAServerPlaysAndCleansUpAfterTheGame) {
    const Tree before = snapshotTree(gameRoot);
    ASSERT_NO_FATAL_FAILURE(start());

    // The first start: the service found the game and the list, and the welcome dialog asks who
    // this is.
    ASSERT_TRUE(waitForStatus(kReady));
    ASSERT_TRUE(waitForText("#server-count", "3 servers"));
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#server-list .srow__name'), e => e.textContent);"),
              json::Value::array({"Hogsmeade EU", "Forbidden Forest NA", "Highlands OCE"}));
    EXPECT_EQ(page("return Array.from(document.querySelectorAll('#server-list .srow'), r => r.innerText.replace(/\\s+/g, ' ').trim());"),
              json::Value::array({"Hogsmeade EU eu.orvex.test:7777 EU 23 / 64 31 ms pve · events",
                                  "Forbidden Forest NA na.orvex.test:7777 NA 7 / 32 96 ms pvp",
                                  "Highlands OCE 203.0.113.9:7777 OCE 0 / 16 —"}));
    ASSERT_TRUE(shown("#login-modal"));
    snapshot("1-welcome");
    type("#login-name", "Tester");
    click("#btn-login-guest");
    ASSERT_TRUE(waitForStatus("Welcome, Tester."));
    EXPECT_FALSE(shown("#login-modal"));
    EXPECT_EQ(page("return document.getElementById('input-name').value;"), "Tester");

    // A row fills the address; Play stages the client with every step on the status line and bar.
    click("#server-list .srow:nth-child(1)");
    EXPECT_EQ(page("return document.getElementById('input-server').value;"), "eu.orvex.test:7777");
    EXPECT_EQ(page("return document.querySelector('#server-list .srow:nth-child(1)').classList.contains('is-selected');"), true);
    snapshot("2-home");
    recordProgress();
    click("#btn-play");
    ASSERT_TRUE(waitForStatus("Playing. Orvex will clean up when you close Hogwarts Legacy.")) << statusLine();
    snapshot("3-playing");
    json::Value want = json::Value::array({shownAt("Checking install…", 0), shownAt("Checking for Orvex updates…", 5)});
    const int fetched[] = {10, 30, 50}, installed[] = {75, 81, 88};
    for (std::size_t i = 0; i < kClient.size(); ++i) want.push_back(shownAt("Downloading " + kClient[i].dest + "…", fetched[i]));
    for (std::size_t i = 0; i < kClient.size(); ++i) want.push_back(shownAt("Installing " + kClient[i].dest, installed[i]));
    want.push_back(shownAt("Ready.", 100));
    want.push_back(shownAt("Launching Hogwarts Legacy via Steam…", 98));
    EXPECT_EQ(progressSeen(), want);
    EXPECT_EQ(page("return [document.getElementById('btn-play').disabled, document.getElementById('play-hint').textContent];"),
              json::Value::array({true, "In progress"}));

    // The game runs with the client files and the connection file in its folder.
    const auto launches = steam->waitForLaunches(1, kStepLimit);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].uri, "steam://rungameid/990080");
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before));

    // The game closes once the launcher watches it (a handle on the process, taken when its look
    // for the game found it): the folder is as it was before, and the page is ready again.
    const auto launchers = session->processesRunning(testing::launcherExe());
    ASSERT_EQ(launchers.size(), 1u);
    ASSERT_TRUE(testing::waitUntil([&] { return holdsHandleOn(launchers[0], launches[0].pid); }, kStepLimit))
        << "the launcher never saw the game";
    steam->endGames();
    ASSERT_TRUE(waitForStatus("Hogwarts Legacy closed. Orvex files cleaned up."));
    snapshot("4-closed");
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_EQ(page("return [document.getElementById('btn-play').disabled, document.getElementById('progressfill').style.width];"),
              json::Value::array({false, "0%"}));

    closeWithThePageButton();
    const json::Value saved = settings();
    EXPECT_EQ(saved["last_server_url"], "eu.orvex.test:7777") << saved.dump();
    EXPECT_EQ(saved["last_player"], "Tester");
    EXPECT_EQ(saved["profile"]["display_name"], "Tester");
}

// A player who looks elsewhere while the files come: the dock shows the progress, and a desktop
// notification says how the session ended; in front, the window alone says it.
TEST_F(WindowFlowTest, TheDockShowsTheProgressAndANotificationTellsAPlayerLookingElsewhereHowItEnded) {
    seedSettings(R"({"channel":"release","last_server_url":"eu.orvex.test:7777","profile":{"display_name":"Tester"}})");
    desktopBus = std::make_unique<testing::SessionBus>(tmp / "bus", x->environment(), testing::SessionBus::Services::none);
    testing::BusRecorder desktop(desktopBus->address());
    x->startWindowManager();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    ASSERT_TRUE(testing::waitUntil([&] { return x->activeWindow() == window; }, kStepLimit)) << "never in front";
    const auto playFromScript = [&] {
        page("document.getElementById('input-server').value = 'eu.orvex.test:7777';"
             "document.getElementById('btn-play').click();");
    };
    const auto updatesSince = [&](std::size_t from) {
        auto all = desktop.updates();
        return std::vector<testing::LauncherEntryUpdate>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };
    const auto finishedWithoutBar = [&](std::size_t from) {
        return [&desktop, from] {
            const auto u = desktop.updates();
            return u.size() > from && u.back().progressVisible == false;
        };
    };

    // In front, a session that fails: the page says so, the desktop shows nothing more.
    fs::rename(tmp / "content/client", tmp / "client-away");
    playFromScript();
    ASSERT_TRUE(testing::waitUntil([&] { return statusLine().find("could not reach Orvex CDN") != std::string::npos; }, kStepLimit)) << statusLine();
    ASSERT_TRUE(testing::waitUntil(finishedWithoutBar(0), kStepLimit)) << "the dock keeps its bar (" << desktop.updates().size() << " updates)\n" << log();
    ASSERT_TRUE(testing::waitUntil(
        [&] { return log().find("desktop notification: not shown, the window is in front: Orvex could not start the game") != std::string::npos; },
        kStepLimit)) << log();
    EXPECT_TRUE(desktop.notifications().empty());
    snapshot("1-failed-in-front");

    // Minimised, the same failure comes as a notification with the page's reason.
    x->xdotool({"windowminimize", std::to_string(window)});
    ASSERT_TRUE(testing::waitUntil([&] { return x->wmState(window) == 3; }, kStepLimit)) << "minimised";
    const std::string failedStatus = statusLine();
    playFromScript();
    ASSERT_TRUE(desktop.waitForNotifications(1, kStepLimit)) << log();
    {
        const testing::Notification n = desktop.notifications()[0];
        EXPECT_EQ(n.summary, "Orvex could not start the game");
        EXPECT_EQ(n.body.rfind("could not reach Orvex CDN: ", 0), 0u) << n.body;
        EXPECT_NE(failedStatus.find(n.body), std::string::npos) << failedStatus << " / " << n.body;
        EXPECT_EQ(n.appName, "Orvex");
        EXPECT_EQ(n.desktopEntry, "gg.orvex.Launcher");
    }

    // Still minimised, a session that launches the game: the dock's bar climbs with the page's
    // steps and goes once the game starts; the notification says it is starting.
    fs::rename(tmp / "client-away", tmp / "content/client");
    ASSERT_TRUE(testing::waitUntil(finishedWithoutBar(0), kStepLimit));
    const std::size_t mark = desktop.updates().size();
    playFromScript();
    ASSERT_TRUE(desktop.waitForNotifications(2, kStepLimit)) << log();
    const testing::Notification started = desktop.notifications()[1];
    EXPECT_EQ(started.summary, "Hogwarts Legacy is starting");
    EXPECT_EQ(started.body, "Playing on eu.orvex.test:7777. Orvex will clean up when you close Hogwarts Legacy.");
    ASSERT_TRUE(testing::waitUntil(finishedWithoutBar(mark), kStepLimit));
    const auto bar = updatesSince(mark);
    // Reports that come faster than the window's thread takes them replace each other, so the
    // dock sees some of the steps: the bar climbs (the launch's 98 % after "Ready." aside) and goes.
    ASSERT_GE(bar.size(), 3u) << "a bar, a later one, then none";
    double last = -1;
    for (std::size_t i = 0; i + 1 < bar.size(); ++i) {
        EXPECT_EQ(bar[i].appUri, "application://gg.orvex.Launcher.desktop");
        EXPECT_EQ(bar[i].progressVisible, true);
        ASSERT_TRUE(bar[i].progress);
        const double f = *bar[i].progress;
        EXPECT_TRUE(f >= last || (f == 0.98 && last == 1.0)) << f << " after " << last;
        EXPECT_LE(f, 1.0);
        last = f;
    }
    EXPECT_GE(last, 0.88) << "the bar reached the installs";
    EXPECT_EQ(bar.back().progressVisible, false);

    const auto launches = steam->waitForLaunches(1, kStepLimit);
    ASSERT_EQ(launches.size(), 1u);
    const auto launchers = session->processesRunning(testing::launcherExe());
    ASSERT_EQ(launchers.size(), 1u);
    ASSERT_TRUE(testing::waitUntil([&] { return holdsHandleOn(launchers[0], launches[0].pid); }, kStepLimit));
    steam->endGames();
    ASSERT_TRUE(waitForStatus("Hogwarts Legacy closed. Orvex files cleaned up."));
    EXPECT_EQ(desktop.notifications().size(), 2u) << "the game's end is no news to notify";
    x->xdotool({"windowactivate", std::to_string(window)});
    ASSERT_TRUE(testing::waitUntil([&] { return x->wmState(window) == 1; }, kStepLimit)) << "restored";
    snapshot("2-closed-restored");
}

TEST_F(WindowFlowTest, SettingsSwitchTheChannelClearTheCacheAndKeepTheInstallPathAsTyped) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    // What earlier sessions left in the cache: 1.5 MB.
    tmp.write("appdata/Orvex/cache/" + std::string(64, 'a'), std::string(1 << 20, 'a'));
    tmp.write("appdata/Orvex/cache/" + std::string(64, 'b'), std::string(1 << 19, 'b'));
    // A folder whose name really ends with a blank.
    const fs::path installPath = tmp / "games/Hogwarts Legacy ";
    fs::create_directories(installPath);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    EXPECT_FALSE(shown("#login-modal"));

    click("a.nav[data-nav='settings']");
    ASSERT_TRUE(waitForText("#cache-size", "1.5 MB"));
    EXPECT_EQ(page("return document.querySelector('input[name=channel]:checked').value;"), "release");
    EXPECT_EQ(text("#about-lede"), "Orvex Launcher v0.1.0");
    EXPECT_EQ(page("return document.getElementById('install-path').placeholder;"), gameRoot.string());
    snapshot("1-settings");

    click("input[name=channel][value=staging] + .channel__box");
    ASSERT_TRUE(waitForStatus("Channel switched to staging."));
    EXPECT_EQ(text("#channel-badge"), "staging");
    EXPECT_EQ(settings()["channel"], "staging") << "saved at once";

    click("#btn-clear-cache");
    ASSERT_TRUE(waitForStatus("Cache cleared."));
    ASSERT_TRUE(waitForText("#cache-size", "0 B"));
    EXPECT_EQ(snapshotTree(cache()), Tree{});

    click("#install-path");
    type("#install-path", installPath.string());
    click("#btn-save-path");
    ASSERT_TRUE(waitForStatus("Install path saved.")) << "sent as typed, trailing blank and all";
    EXPECT_EQ(settings()["install_path"], installPath.string());
    ASSERT_TRUE(testing::waitUntil(
        [&] { return page("return document.getElementById('install-path').value;") == installPath.string(); }, kStepLimit));
    snapshot("2-saved");

    closeWithThePageButton();
    const json::Value saved = settings();
    EXPECT_EQ(saved["channel"], "staging") << saved.dump();
    EXPECT_EQ(saved["install_path"], installPath.string());
    EXPECT_EQ(saved["profile"]["display_name"], "Tester");
}

// Closing the window never abandons a session. While the game runs, the window goes and the
// launcher stays, windowless, until the game has ended and its files are gone.
TEST_F(WindowFlowTest, ClosingTheWindowWhileTheGameRunsCleansUpOnceTheGameEnds) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    const Tree before = snapshotTree(gameRoot);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    ASSERT_TRUE(waitForText("#server-count", "3 servers"));
    click("#server-list .srow:nth-child(1)");
    click("#btn-play");
    ASSERT_TRUE(waitForStatus("Playing. Orvex will clean up when you close Hogwarts Legacy.")) << statusLine();
    const auto launches = steam->waitForLaunches(1, kStepLimit);
    ASSERT_EQ(launches.size(), 1u);
    const auto launchers = session->processesRunning(testing::launcherExe());
    ASSERT_EQ(launchers.size(), 1u);
    ASSERT_TRUE(testing::waitUntil([&] { return holdsHandleOn(launchers[0], launches[0].pid); }, kStepLimit))
        << "the launcher never saw the game";

    fs::remove(settingsFile());
    pressWithPointer("#btn-close");
    ASSERT_TRUE(testing::waitUntil([&] { return !x->isShown(window); }, kStepLimit)) << "the window stays";
    ASSERT_TRUE(testing::waitUntil(
        [&] { return log().find("window closed while the game runs: waiting for it to end") != std::string::npos; },
        kStepLimit))
        << log();
    EXPECT_TRUE(fs::exists(settingsFile())) << "saved when the window closed";
    EXPECT_EQ(snapshotTree(gameRoot), withClient(before)) << "the client stays while the game runs";
    EXPECT_FALSE(fs::exists(exitFile())) << "the launcher must outlive its window while the game runs";
    EXPECT_TRUE(holdsHandleOn(launchers[0], launches[0].pid));

    steam->endGames();
    EXPECT_EQ(exitStatus(), 0) << diagnostics();
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_FALSE(fs::exists(box.dataDir() / "state/staged.json"));
}

// While staging runs, closing stops it at once (a download held by the host is not waited for),
// takes back what it placed, and the launcher ends.
TEST_F(WindowFlowTest, ClosingTheWindowWhileStagingStopsItAndLeavesTheFolderAsItWas) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    const Tree before = snapshotTree(gameRoot);
    // The last client file's download never ends while the test runs.
    auto digest = sha256File(tmp / "client-src" / kClient.back().dest);
    ASSERT_TRUE(digest) << digest.error().message();
    const std::string blob = "/files/" + digest->substr(0, 2) + "/" + *digest;
    fs::remove(tmp / "content" / blob.substr(1));
    server->raw().Get(blob, [gate = gate](const httplib::Request&, httplib::Response& res) {
        gate->waitOpen();
        res.status = 503;
    });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    ASSERT_TRUE(waitForText("#server-count", "3 servers"));
    click("#server-list .srow:nth-child(1)");
    click("#btn-play");
    ASSERT_TRUE(waitForStatus("Downloading " + kClient.back().dest + "…")) << statusLine();

    pressWithPointer("#btn-close");
    EXPECT_EQ(exitStatus(), 0) << diagnostics();
    EXPECT_NE(log().find("window closed during a play session's preparation: stopping it"), std::string::npos) << log();
    EXPECT_EQ(snapshotTree(gameRoot), before);
    EXPECT_TRUE(steam->waitForLaunches(0, 0ms).empty()) << "no game was started";
    EXPECT_FALSE(fs::exists(box.dataDir() / "state/staged.json"));
    EXPECT_FALSE(fs::exists(box.dataDir() / "state/staging.json"));
    for (const auto& [name, content] : snapshotTree(cache()))
        EXPECT_FALSE(name.ends_with(".partial")) << "a partial download stays in the cache: " << name;
}

// The launcher runs from a copy in a folder of the test's own, where the update lands and the
// swap replaces it once the launcher has closed.
TEST_F(WindowFlowTest, OfferedUpdateIsStagedBesideTheLauncherAndSwappedInAfterClosing) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    const fs::path launcher = bin / "orvex-launcher";
    fs::copy_file(testing::launcherExe(), launcher);
    // The newer build: a program that notes how it was started.
    const fs::path started = tmp / "new-build-started.txt";
    const fs::path newBuild =
        tmp.write("new-build/orvex-launcher", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + started.string() + "'\n");
    publish({"launcher", "--out", (tmp / "content").string(), "--channel", "release", "--base-url",
             "https://" + std::string(buildinfo::contentHost), "--exe", newBuild.string(), "--version", "0.2.0",
             "--notes", "Faster downloads and a brighter hearth."});
    // Served at once: over loopback the start-up check's offer is made long before the page has
    // loaded and subscribed, and still opens the dialog.
    ASSERT_NO_FATAL_FAILURE(start(launcher));

    ASSERT_TRUE(testing::waitUntil([&] { return shown("#update-modal"); }, kStepLimit)) << log();
    EXPECT_EQ(text("#update-title"), "Orvex 0.2.0");
    EXPECT_EQ(text("#update-notes"), "Faster downloads and a brighter hearth.");
    snapshot("1-offered");

    recordProgress();
    click("#update-now");
    ASSERT_TRUE(waitForStatus("Update staged. Restart to apply."));
    snapshot("2-staged");
    EXPECT_EQ(progressSeen(), json::Value::array({shownAt("Downloading launcher…", 5), shownAt("Verifying signature…", 80),
                                                  shownAt("Scheduling swap…", 95),
                                                  shownAt("Update staged. Restart to apply.", 100)}));
    EXPECT_EQ(page("return document.getElementById('update-now').disabled;"), true);
    EXPECT_TRUE(shown("#update-modal")) << "until the player presses Later";
    EXPECT_EQ(readAll(bin / "orvex-launcher.new"), readAll(newBuild));
    EXPECT_TRUE(fs::exists(bin / "orvex_update.sh"));
    EXPECT_FALSE(fs::exists(testing::launcherExe().string() + ".new")) << "the build's own launcher is left alone";

    click("#update-later");
    EXPECT_FALSE(shown("#update-modal"));

    // Once the launcher has closed, the swap puts the new build in its place and starts it.
    closeWithThePageButton();
    ASSERT_TRUE(testing::waitUntil([&] { return readAll(started).ends_with('\n'); }, kStepLimit)) << log();
    EXPECT_EQ(readAll(started), "--post-update 0.1.0\n");
    EXPECT_EQ(readAll(launcher), readAll(newBuild));
    EXPECT_EQ(fs::file_size(bin / "orvex-launcher.old"), fs::file_size(testing::launcherExe()));
    EXPECT_FALSE(fs::exists(bin / "orvex-launcher.new"));
}

// A server pinned with its star, and a filter set, are still there when the launcher starts
// again, the favourite first and kept by its address even once the published list drops it.
TEST_F(WindowFlowTest, AFavouriteAndTheFiltersSurviveARestart) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    ASSERT_TRUE(waitForText("#server-count", "3 servers"));
    const std::string names = "return Array.from(document.querySelectorAll('#server-list .srow__name'), e => e.textContent);";
    EXPECT_EQ(page("return document.querySelector('.srow__fav[data-index=\"1\"]').getAttribute('aria-label');"),
              "Favourite Forbidden Forest NA");
    pressWithPointer(".srow__fav[data-index=\"1\"]");
    ASSERT_TRUE(testing::waitUntil([&] { return page(names)[0] == "Forbidden Forest NA"; }, kStepLimit))
        << "the pinned server stands first";
    EXPECT_EQ(page("return document.querySelector('#srow-1').classList.contains('is-favourite');"), true);
    click("#filter-empty");
    ASSERT_TRUE(waitForText("#server-count", "2 of 3 servers"));
    snapshot("1-pinned");
    const json::Value saved = settings();
    EXPECT_EQ(saved["favourite_servers"], json::parse(R"([{"address":"na.orvex.test:7777","name":"Forbidden Forest NA"}])").value())
        << saved.dump();
    EXPECT_EQ(saved["server_filters"]["hide_empty"], true) << saved.dump();
    closeWithThePageButton();

    // The list no longer has the server; the launcher starts again on the same settings file.
    tmp.write("content/servers/list.json", R"({"schema":1,"servers":[
      {"id":"eu-1","name":"Hogsmeade EU","address":"eu.orvex.test:7777","region":"EU","tags":["pve"],
       "max_players":64,"players_online":23,"ping_ms":31,"featured":true}]})");
    session.reset();
    window = 0;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    // Hide empty still on, which an offline favourite is exempt from.
    ASSERT_TRUE(waitForText("#server-count", "2 of 2 servers"));
    EXPECT_EQ(page(names), json::Value::array({"Forbidden Forest NA", "Hogsmeade EU"}));
    EXPECT_EQ(page("const r = document.querySelector('#server-list .srow');"
                   "return [r.querySelector('.srow__region').textContent, r.classList.contains('is-favourite'),"
                   " r.classList.contains('is-offline'), r.querySelector('.srow__players').textContent];"),
              json::Value::array({"na.orvex.test:7777", true, true, "Offline"}));
    EXPECT_EQ(page("return document.getElementById('filter-empty').checked;"), true) << "the filter is remembered";
    click("#server-list .srow:nth-child(1)");
    EXPECT_EQ(page("return document.getElementById('input-server').value;"), "na.orvex.test:7777");
    snapshot("2-after-restart");
    closeWithThePageButton();
    EXPECT_EQ(settings()["favourite_servers"][0]["address"], "na.orvex.test:7777");
}

// The first list fetched at start is empty, or cannot be fetched at all: either way the page ends
// with the empty-list line, not "Loading…", however early the fetch ended.
TEST_F(WindowFlowTest, AnEmptyOrUnreachableFirstServerListEndsInTheEmptyListLine) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    struct Case {
        const char* name;
        bool contentHostUp;
    };
    for (const Case c : {Case{"empty", true}, Case{"unreachable", false}}) {
        SCOPED_TRACE(c.name);
        tmp.write("content/servers/list.json", R"({"schema":1,"servers":[]})");
        if (!c.contentHostUp) server->stop();
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_TRUE(waitForText("#server-count", "0 servers"));
        EXPECT_TRUE(waitForText("#server-list .empty", "No fireplaces lit. Try Refresh."));
        EXPECT_TRUE(waitForStatus(kReady)) << "the first status reached the page too";
        snapshot(std::string("list-") + c.name);
        x->sendDelete(window);
        ASSERT_EQ(exitStatus(), 0) << diagnostics();
        session.reset();
        window = 0;
    }
    EXPECT_NE(log().find("fetch servers: "), std::string::npos) << "the second start found no content host";
}

// ---- what assistive technology reads -------------------------------------------------------

struct AccessibleNode {
    std::string role, name, text;
    std::vector<std::string> states;
    json::Value attributes = json::Value::object();
    json::Value value;  // [minimum, current, maximum] where it has a value
    bool has(const std::string& state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
};

struct AccessibleTree {
    bool met = false;         // every want was found before the limit
    std::string diagnostics;  // the reader's own complaints, and the tree it saw
    std::vector<AccessibleNode> nodes;
    std::vector<AccessibleNode> withRole(const std::string& role) const {
        std::vector<AccessibleNode> out;
        for (const AccessibleNode& n : nodes)
            if (n.role == role) out.push_back(n);
        return out;
    }
};

// The window's tree as a screen reader reads it over AT-SPI (atspi_tree.py on the test's bus),
// once it holds every one of `wants` (ROLE=NAME or ROLE:TEXT, then [states]); the reader waits
// for the application's change events.
AccessibleTree readAccessibleTree(const testing::SessionBus& bus, const std::vector<std::string>& wants) {
    testing::ProcessOptions o;
    o.args = {ORVEX_ATSPI_TREE_PY, "--frame", "Orvex", "--limit", "90"};
    for (const std::string& w : wants) {
        o.args.push_back("--want");
        o.args.push_back(w);
    }
    o.env = bus.environment();
    o.timeout = 150s;
    const testing::ProcessResult r = testing::runProcess(ORVEX_PYTHON3_EXE, o);
    AccessibleTree tree;
    tree.met = r.exitCode == 0;
    tree.diagnostics = r.err + r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        AccessibleNode n;
        n.role = (*v)["role"].get<std::string>();
        n.name = (*v)["name"].get<std::string>();
        if (v->contains("text")) n.text = (*v)["text"].get<std::string>();
        for (const auto& s : (*v)["states"]) n.states.push_back(s.get<std::string>());
        if (v->contains("value")) n.value = (*v)["value"];
        if (v->contains("attributes")) n.attributes = (*v)["attributes"];
        tree.nodes.push_back(std::move(n));
    }
    return tree;
}

// A screen reader on a desktop with its accessibility bus: the real window's tree names the Play
// button, lists the servers as options of a list box whose selection it reports, holds the
// status line's text and the progress bar's values, and says which field has the focus (what an
// on-screen keyboard opens on).
TEST_F(WindowFlowTest, AssistiveTechnologyReadsThePlayButtonTheServerRowsAndTheStatus) {
    seedSettings(R"({"channel":"release","profile":{"display_name":"Tester"}})");
    bus = std::make_unique<testing::SessionBus>(tmp / "bus", x->environment());
    extraEnv = bus->environment();
    for (const char* off : {"NO_AT_BRIDGE", "GTK_A11Y", "WEBKIT_A11Y_DISABLE"}) extraEnv[off] = std::nullopt;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForStatus(kReady));
    ASSERT_TRUE(waitForText("#server-count", "3 servers"));
    snapshot("1-ready");

    const std::vector<std::string> servers = {"Hogsmeade EU", "Forbidden Forest NA", "Highlands OCE"};
    std::vector<std::string> wants = {"push button=Play", "list box=Servers", "status bar:" + kReady,
                                      "progress bar=Progress", "entry=Server address", "entry=Wizard name"};
    for (const std::string& s : servers) wants.push_back("list item^=" + s);
    AccessibleTree tree = readAccessibleTree(*bus, wants);
    ASSERT_TRUE(tree.met) << tree.diagnostics;

    // Every server an option of the list, in order, named from its name on.
    const std::vector<AccessibleNode> rows = tree.withRole("list item");
    ASSERT_EQ(rows.size(), servers.size()) << tree.diagnostics;
    for (std::size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].name.rfind(servers[i], 0), 0U) << rows[i].name;
        EXPECT_FALSE(rows[i].has("selected")) << rows[i].name << ": nothing chosen yet";
    }
    for (const AccessibleNode& n : tree.withRole("status bar")) {
        if (n.text != kReady) continue;
        EXPECT_EQ(n.attributes.value("live", ""), "polite") << "a polite live region";
    }
    const std::vector<AccessibleNode> bars = tree.withRole("progress bar");
    ASSERT_EQ(bars.size(), 1U);
    EXPECT_EQ(bars[0].value, json::Value::array({0.0, 0.0, 100.0}));
    // Nothing a player can press goes unnamed.
    for (const char* role : {"push button", "link", "entry", "radio button"})
        for (const AccessibleNode& n : tree.withRole(role)) EXPECT_FALSE(n.name.empty()) << "an unnamed " << role;

    // The chosen row is announced as selected, and only it.
    click("#srow-1");
    tree = readAccessibleTree(*bus, {"list item^=Forbidden Forest NA[selected]"});
    ASSERT_TRUE(tree.met) << tree.diagnostics;
    int selected = 0;
    for (const AccessibleNode& n : tree.withRole("list item")) selected += n.has("selected") ? 1 : 0;
    EXPECT_EQ(selected, 1);

    // A field that has the focus is what an on-screen keyboard opens on: a focused, editable entry.
    page("document.getElementById('input-name').focus();");
    tree = readAccessibleTree(*bus, {"entry=Wizard name[focused,editable]"});
    EXPECT_TRUE(tree.met) << tree.diagnostics;
    snapshot("2-focused");

    x->sendDelete(window);
    EXPECT_EQ(exitStatus(), 0) << log();
}

}  // namespace
}  // namespace orvex
