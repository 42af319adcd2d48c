// The window as a player meets it: the real launcher on an X server of the test's own, its page
// driven through WebKitWebDriver, its window seen and pushed from outside through X11 (and
// openbox where a window manager must take part). Screens and pages are kept as PNG files under
// the build folder (tests/shell/artefacts/<test>/).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "devserve/devserver.h"
#include "harness.h"
#include "platform/sys.h"
#include "support/contenthost.h"
#include "support/fakegame.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "support/webdriver_linux.h"
#include "buildinfo.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Background;
using testing::Environment;
using testing::Rect;
using testing::TempDir;
using testing::WebDriverError;
using testing::WebDriverSession;
using testing::XServer;
using testing::readAll;
using testing::waitUntil;

// Limits for a machine under load; a healthy start takes about a second.
constexpr auto kStartLimit = 120s;
constexpr auto kPageLimit = 90s;

constexpr std::uint32_t kWindowColour = 0x08080C;
// The test page's own colours (page/style.css).
constexpr std::uint32_t kTitleBarColour = 0x203040;
constexpr std::uint32_t kPanelColour = 0x3050A0;

enum class Page { Launchers, Tests };

int contentPort() { return testing::contentHostPort(); }

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"appdata", "home", "work", "xdg/data/applications", "xdg/config", "xdg/etc"})
            fs::create_directories(tmp / d);
        // Every address handed to "the system browser" lands in a file instead.
        tmp.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (tmp / "browser-opened.txt").string() + "'\n");
        tmp.write("xdg/data/applications/orvex-test-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Test browser\nExec=/bin/sh " + (tmp / "browser.sh").string() +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
        tmp.write("xdg/config/mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=orvex-test-browser.desktop\n"
                  "x-scheme-handler/https=orvex-test-browser.desktop\n");
        fs::remove_all(artefacts());
        x = std::make_unique<XServer>(tmp / "x");
    }

    void TearDown() override {
        // The last look at the window, while the launcher still runs.
        if (window && !fs::exists(exitFile())) snapshot("end");
        session.reset();
        x.reset();
    }

    static fs::path launcher(Page page) {
        return page == Page::Launchers ? testing::launcherExe() : fs::path(ORVEX_TESTPAGE_LAUNCHER_EXE);
    }

    fs::path artefacts() const { return fs::path(ORVEX_ARTEFACTS_DIR) / currentTestName(); }

    // The launcher's world: its data and home folders, the fake browser, the test's display.
    Environment environment() const {
        Environment env = x->environment();
        env["LOCALAPPDATA"] = (tmp / "appdata").string();
        env["HOME"] = (tmp / "home").string();
        env["XDG_DATA_HOME"] = (tmp / "xdg/data").string();
        env["XDG_CONFIG_HOME"] = (tmp / "xdg/config").string();
        env["XDG_CONFIG_DIRS"] = (tmp / "xdg/etc").string();
        env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        env["ORVEX_AUTOMATION"] = "1";
        for (const auto& [name, value] : extraEnv) env[name] = value;
        return env;
    }

    // Starts the launcher through WebDriver, by way of a small script that records its exit
    // status, and waits until its page runs with the bridge in place.
    void start(Page page = Page::Tests, std::vector<std::string> args = {}) {
        fs::remove(exitFile());
        const fs::path wrapper = tmp.write(
            "launcher.sh", "#!/bin/sh\n'" + launcher(page).string() + "' \"$@\"\necho $? > '" + exitFile().string() + "'\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        WebDriverSession::Options o;
        o.driver = ORVEX_WEBDRIVER_EXE;
        o.driverArgs = {"--host=127.0.0.1"};
        o.capabilities = testing::webkitCapabilities(wrapper, args);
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

    fs::path exitFile() const { return tmp / "exit-status"; }

    // The launcher's exit status, once it has ended.
    std::optional<int> exitStatus(std::chrono::milliseconds limit = 60s) const {
        std::optional<int> status;
        waitUntil(
            [&] {
                const std::string text = readAll(exitFile());
                if (text.empty() || text.back() != '\n') return false;
                status = std::stoi(text);
                return true;
            },
            limit);
        return status;
    }

    std::string log() const { return readAll(tmp / "appdata/Orvex/launcher.log"); }
    fs::path settingsFile() const { return tmp / "work/orvex-launcher.json"; }

    // A call by name as the page makes it: {"ok": value} or {"failed": text, "type": its type}.
    json::Value call(const std::string& op, json::Value args = json::Value::array()) {
        return session->executeAsync(R"(
            const [op, args, done] = arguments;
            window.orvex.app[op](...args).then(v => done({ok: v === undefined ? null : v}),
                                               e => done({failed: e, type: typeof e}));)",
                                     json::Value::array({op, std::move(args)}));
    }

    // The whole screen, and the launcher's window alone, under the test's artefacts. Taken from
    // the X server: the view draws without compositing, which WebDriver's screenshot needs.
    void snapshot(const std::string& name) {
        try {
            x->saveScreen(artefacts() / (name + "-screen.png"));
            if (window && x->isShown(window)) x->saveWindow(window, artefacts() / (name + "-window.png"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "snapshot " << name << ": " << e.what();
        }
    }

    // Real pointer input at a point of the window.
    void pointerTo(int windowX, int windowY) {
        const Rect g = x->geometry(window);
        x->xdotool({"mousemove", "--", std::to_string(g.x + windowX), std::to_string(g.y + windowY)});
    }

    json::Value page(const std::string& expression) { return session->execute("return " + expression + ";"); }

    Environment extraEnv;  // a test's own changes to the launcher's environment
    TempDir tmp;
    std::unique_ptr<XServer> x;
    std::unique_ptr<WebDriverSession> session;
    XServer::Window window = 0;
};

std::vector<std::string> operationNames() {
    std::vector<std::string> out;
    for (std::string_view n : App::operationNames()) out.emplace_back(n);
    return out;
}

// ---- the window -----------------------------------------------------------------------------

TEST_F(WindowTest, OpensOneFixedFramelessWindowCentredOnItsPage) {
    ASSERT_NO_FATAL_FAILURE(start(Page::Launchers));
    snapshot("open");

    const Rect centred{(XServer::kScreenWidth - 1100) / 2, (XServer::kScreenHeight - 720) / 2, 1100, 720};
    EXPECT_EQ(x->geometry(window), centred);
    EXPECT_TRUE(x->undecorated(window)) << "no frame, no system title bar";
    const XServer::SizeHints hints = x->sizeHints(window);
    EXPECT_EQ(hints.minWidth, 1100);
    EXPECT_EQ(hints.minHeight, 720);
    EXPECT_EQ(hints.maxWidth, 1100);
    EXPECT_EQ(hints.maxHeight, 720);
    EXPECT_EQ(x->shownWindows(), (std::map<XServer::Window, std::string>{{window, "Orvex"}}))
        << "one window, nothing else";

    EXPECT_EQ(session->url(), "orvex://app/");
    EXPECT_EQ(page("[innerWidth, innerHeight]"), json::Value::array({1100, 720}));
    EXPECT_EQ(page("Object.keys(window.orvex.app)").get<std::vector<std::string>>(), operationNames());
    EXPECT_EQ(page("Object.keys(window.orvex.runtime)"), json::Value::array({"on", "minimise", "quit"}));

    EXPECT_NE(log().find("window shell: starting (devtools=false)"), std::string::npos) << log();
    EXPECT_NE(log().find("window shell: automation allowed (ORVEX_AUTOMATION=1)"), std::string::npos);
}

// The player's own start: no WebDriver, no automation, closed by the window manager's close.
TEST_F(WindowTest, RunsWithoutAutomationAndClosesLikeAnyWindow) {
    Background::Options o;
    o.env = environment();
    o.env["ORVEX_AUTOMATION"] = std::nullopt;
    o.workingDir = tmp / "work";
    o.output = tmp / "launcher.out";
    Background launcher(testing::launcherExe(), o);
    const auto w = x->waitForWindow("Orvex", kPageLimit);
    ASSERT_TRUE(w) << readAll(tmp / "launcher.out");
    ASSERT_TRUE(waitUntil([&] { return log().find("window shell: page loaded") != std::string::npos; }, kPageLimit))
        << log();
    x->saveScreen(artefacts() / "open-screen.png");

    x->sendDelete(*w);
    EXPECT_EQ(launcher.waitForExit(60s), 0) << log();
    EXPECT_EQ(log().find("automation allowed"), std::string::npos) << "only when ORVEX_AUTOMATION=1 asks for it";
    EXPECT_NE(log().find("window shell: run returned cleanly"), std::string::npos) << log();
    EXPECT_TRUE(fs::exists(settingsFile())) << "saved by the shutdown hook";
}

// One launcher per data folder: a second start hands over to the running window, which comes to
// the front (restored from minimised), and exits with status 0 without a window of its own.
TEST_F(WindowTest, SecondStartBringsTheRunningWindowToTheFront) {
    x->startWindowManager();
    Background::Options o;
    o.env = environment();
    o.env["ORVEX_AUTOMATION"] = std::nullopt;
    o.workingDir = tmp / "work";
    o.output = tmp / "first.out";
    Background first(testing::launcherExe(), o);
    const auto w = x->waitForWindow("Orvex", kPageLimit);
    ASSERT_TRUE(w) << readAll(tmp / "first.out");
    window = *w;
    ASSERT_TRUE(waitUntil([&] { return log().find("window shell: page loaded") != std::string::npos; }, kPageLimit))
        << log();
    x->xdotool({"windowminimize", std::to_string(window)});
    ASSERT_TRUE(waitUntil([&] { return x->wmState(window) == 3; }, 30s)) << "minimised";

    testing::ProcessOptions second;
    second.env = environment();
    second.workingDir = tmp / "work";
    second.timeout = 60s;
    const testing::ProcessResult r = testing::runProcess(testing::launcherExe(), second);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(fmt::format("instance lock: another launcher is running (pid {}); asked it to bring its window "
                                     "to the front\n",
                                     first.pid())),
              std::string::npos)
        << r.err;

    EXPECT_TRUE(waitUntil([&] { return x->wmState(window) == 1 && x->activeWindow() == window; }, 30s))
        << "state " << x->wmState(window) << ", active " << x->activeWindow();
    snapshot("front");
    EXPECT_NE(log().find("window shell: another start asked for the window; bringing it to the front"), std::string::npos)
        << log();
    EXPECT_EQ(x->shownWindows(), (std::map<XServer::Window, std::string>{{window, "Orvex"}})) << "no second window";

    x->sendDelete(window);
    EXPECT_EQ(first.waitForExit(60s), 0) << log();
    EXPECT_FALSE(fs::exists(tmp / "appdata/Orvex/launcher.front")) << "no window left to ask";
}

// Out of sight the launcher's page holds still: minimised, its document is hidden and nothing on
// it runs; restored, the flame kindles again.
TEST_F(WindowTest, MinimisedPageHoldsStill) {
    x->startWindowManager();
    ASSERT_NO_FATAL_FAILURE(start(Page::Launchers));
    const auto visibility = [&] { return page("document.visibilityState").get<std::string>(); };
    const std::string running =
        "document.getAnimations().filter(a => a.playState === 'running').map(a => a.animationName || "
        "a.transitionProperty)";
    ASSERT_TRUE(waitUntil([&] { return visibility() == "visible"; }, 30s)) << visibility();

    x->xdotool({"windowminimize", std::to_string(window)});
    ASSERT_TRUE(waitUntil([&] { return x->wmState(window) == 3; }, 30s)) << "minimised";
    ASSERT_TRUE(waitUntil([&] { return visibility() == "hidden"; }, 30s)) << visibility();
    EXPECT_EQ(page(running), json::Value::array()) << "nothing runs while minimised";
    session->execute(
        "window.kindled = [];"
        "document.addEventListener('animationstart', e => window.kindled.push(e.animationName));");

    x->xdotool({"windowactivate", std::to_string(window)});
    ASSERT_TRUE(waitUntil([&] { return x->wmState(window) == 1 && visibility() == "visible"; }, 30s)) << visibility();
    EXPECT_TRUE(waitUntil([&] { return page("window.kindled.includes('flick')").get<bool>(); }, 30s))
        << page("window.kindled").dump();
}

// From the moment it is shown the window is #08080C wherever the page has not painted: the test
// page paints only its title bar and a panel, on a transparent document.
TEST_F(WindowTest, BackgroundIsTheWindowColourBeforeAndBesideThePage) {
    struct Samples {
        std::set<std::uint32_t> outside, titleBar, panel;
        std::uint32_t lastPanel = 0;
        int frames = 0;
    };
    std::mutex m;
    Samples samples;
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        std::optional<XServer::Window> w;
        while (!stop) {
            if (!w) {
                for (const auto& [id, name] : x->shownWindows())
                    if (name == "Orvex") w = id;
                if (!w) continue;
            }
            Rect size;
            const std::vector<std::uint32_t> px = x->pixels(*w, size);
            if (px.empty() || size.width != 1100 || size.height != 720) continue;
            const auto at = [&](int px_, int py) { return px[static_cast<size_t>(py) * 1100 + static_cast<size_t>(px_)]; };
            std::lock_guard lock(m);
            ++samples.frames;
            samples.outside.insert(at(900, 600));
            samples.outside.insert(at(50, 700));
            samples.titleBar.insert(at(700, 20));
            samples.panel.insert(at(400, 350));
            samples.lastPanel = at(400, 350);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, sampler};

    ASSERT_NO_FATAL_FAILURE(start());
    // A few frames more once the page is up, so the painted page is among them.
    const int seen = [&] {
        std::lock_guard lock(m);
        return samples.frames;
    }();
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(m);
            return samples.frames >= seen + 3 && samples.lastPanel == kPanelColour;
        },
        kPageLimit));
    snapshot("painted");

    std::lock_guard lock(m);
    EXPECT_EQ(samples.outside, std::set<std::uint32_t>{kWindowColour}) << samples.frames << " frames";
    EXPECT_TRUE(samples.titleBar == std::set<std::uint32_t>({kWindowColour, kTitleBarColour}) ||
                samples.titleBar == std::set<std::uint32_t>({kTitleBarColour}));
    EXPECT_TRUE(samples.panel == std::set<std::uint32_t>({kWindowColour, kPanelColour}) ||
                samples.panel == std::set<std::uint32_t>({kPanelColour}));
}

TEST_F(WindowTest, SizeCannotChange) {
    x->startWindowManager();
    ASSERT_NO_FATAL_FAILURE(start());
    const Rect before = x->geometry(window);
    ASSERT_EQ(before.width, 1100);
    ASSERT_EQ(before.height, 720);

    // Every road to another size: WebDriver's, a client's resize, the window manager's maximise.
    try {
        session->setWindowRect({{"width", 800}, {"height", 600}});
    } catch (const WebDriverError&) {
        // Refusing is as good as ignoring.
    }
    x->requestResize(window, 800, 600);
    x->requestMaximise(window);
    // The window manager handles requests in order: once this move shows, the others were seen.
    x->xdotool({"windowmove", std::to_string(window), "40", "30"});
    ASSERT_TRUE(waitUntil([&] { return x->geometry(window).x == 40 && x->geometry(window).y == 30; }, 30s))
        << x->geometry(window).x << "," << x->geometry(window).y;
    snapshot("after");

    const Rect after = x->geometry(window);
    EXPECT_EQ(after.width, 1100);
    EXPECT_EQ(after.height, 720);
    EXPECT_EQ(page("[innerWidth, innerHeight]"), json::Value::array({1100, 720}));
}

// The Steam Deck's Game Mode (a gamescope session) gets the whole screen and the page's handheld
// layout; every other desktop, the Deck's Desktop Mode among them, keeps the fixed window.
TEST_F(WindowTest, GamescopeSessionOpensFullScreen) {
    x->startWindowManager();
    struct Case {
        std::optional<std::string> desktop, steamDeck;
        bool fullScreen;
    };
    const Case cases[] = {
        {"gamescope", std::nullopt, true},
        {std::nullopt, "1", true},
        {"KDE", "1", false},
        {"X-Generic:gamescope", std::nullopt, true},
        {"GNOME", std::nullopt, false},
    };
    const Rect screen{0, 0, XServer::kScreenWidth, XServer::kScreenHeight};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop.value_or("(no desktop)") + " SteamDeck=" + c.steamDeck.value_or("(unset)"));
        extraEnv = {{"XDG_CURRENT_DESKTOP", c.desktop}, {"SteamDeck", c.steamDeck}};
        ASSERT_NO_FATAL_FAILURE(start(Page::Launchers));
        const Rect want = c.fullScreen ? screen : Rect{0, 0, 1100, 720};
        EXPECT_TRUE(waitUntil([&] {
            const Rect g = x->geometry(window);
            return g.width == want.width && g.height == want.height;
        }, 30s)) << x->geometry(window).width << "x" << x->geometry(window).height;
        // the page boots as anywhere else, to the sign-in overlay of a launcher without a profile
        EXPECT_TRUE(waitUntil([&] { return page("!document.getElementById('login-modal').hidden").get<bool>(); }, 30s));
        if (c.fullScreen) {
            EXPECT_EQ(x->geometry(window), screen);
            snapshot("gamescope");
        }
        EXPECT_EQ(page("[innerWidth, innerHeight]"), json::Value::array({want.width, want.height}));
        EXPECT_EQ(page("document.documentElement.classList.contains('gamescope')").get<bool>(), c.fullScreen);
        EXPECT_EQ(log().find("window shell: gamescope session") != std::string::npos, c.fullScreen) << log();
        // The next start must not find this one still running: it would only hand over to it.
        session.reset();
        ASSERT_TRUE(exitStatus().has_value()) << "the launcher did not end with its session";
        window = 0;
        fs::remove(tmp / "appdata/Orvex/launcher.log");
    }
}

// ---- closing --------------------------------------------------------------------------------

TEST_F(WindowTest, PageCloseButtonEndsLikeTheSystemClose) {
    struct Case {
        const char* name;
        std::function<void()> close;
    };
    const Case cases[] = {
        {"the page's close button",
         [this] {
             const json::Value at = page("(b => [b.left + b.width / 2, b.top + b.height / 2])"
                                         "(document.querySelector('#btn-close').getBoundingClientRect())");
             pointerTo(at[0].get<int>(), at[1].get<int>());
             x->xdotool({"click", "1"});
         }},
        {"the system's close", [this] { x->sendDelete(window); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settingsFile());
        fs::remove(tmp / "appdata/Orvex/launcher.log");
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_FALSE(fs::exists(settingsFile()));

        c.close();
        EXPECT_EQ(exitStatus(), 0) << log();
        EXPECT_NE(log().find("window shell: run returned cleanly"), std::string::npos) << log();
        EXPECT_EQ(log().find("FATAL"), std::string::npos);
        auto saved = json::parse(readAll(settingsFile()));
        ASSERT_TRUE(saved) << "the shutdown hook saves the settings";
        EXPECT_EQ((*saved)["channel"], "release");
        session.reset();
    }
}

TEST_F(WindowTest, WebProcessLostIsAFatalShellError) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::vector<pid_t> web = session->processesNamed("WebKitWebProcess");
    ASSERT_EQ(web.size(), 1u);
    kill(web.front(), SIGKILL);

    EXPECT_EQ(exitStatus(), 1) << log();
    EXPECT_NE(log().find("FATAL: Window shell error: the page's web process ended: it crashed"), std::string::npos)
        << log();
    EXPECT_TRUE(fs::exists(settingsFile())) << "the shutdown hook still ran";
}

// ---- developer tools ------------------------------------------------------------------------

TEST_F(WindowTest, NoDeveloperToolsWithoutTheDebugSwitch) {
    ASSERT_NO_FATAL_FAILURE(start());
    pointerTo(600, 500);
    x->xdotool({"click", "1"});
    x->xdotool({"key", "ctrl+shift+i", "F12", "x"});
    // The page saw every key, so nothing in between took the inspector's shortcut.
    ASSERT_TRUE(waitUntil([&] { return page("window.testPage.keys.includes('x')").get<bool>(); }, 30s));
    EXPECT_TRUE(page("window.testPage.keys.includes('ctrl+shift+I')").get<bool>()) << page("window.testPage.keys");
    EXPECT_EQ(x->shownWindows(), (std::map<XServer::Window, std::string>{{window, "Orvex"}}));
    EXPECT_NE(log().find("window shell: starting (devtools=false)"), std::string::npos);
}

TEST_F(WindowTest, DebugSwitchOpensTheInspectorAtStart) {
    ASSERT_NO_FATAL_FAILURE(start(Page::Tests, {"--debug"}));
    const auto inspector = x->waitForWindow("Orvex — Web Inspector", kStartLimit);
    ASSERT_TRUE(inspector) << "no inspector window";
    // Shown, and then drawn: the inspector's own page has come up in it.
    EXPECT_TRUE(waitUntil(
        [&] {
            Rect size;
            const std::vector<std::uint32_t> px = x->pixels(*inspector, size);
            return std::set<std::uint32_t>(px.begin(), px.end()).size() > 10;
        },
        kStartLimit, 500ms));
    snapshot("inspector");
    EXPECT_EQ(x->geometry(window).width, 1100) << "the page keeps its whole window";
    EXPECT_NE(log().find("window shell: starting (devtools=true)"), std::string::npos);
}

// ---- the bridge -----------------------------------------------------------------------------

TEST_F(WindowTest, BridgeIsInPlaceBeforeThePageScript) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(page("window.testPage.bridgeAtStart").get<bool>());
    EXPECT_EQ(page("['OnStartup', 'OnShutdown', 'emitStatus', 'emitProgress'].filter(n => n in window.orvex.app)"),
              json::Value::array());
}

TEST_F(WindowTest, FailuresArriveAsTheirMessageText) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string odd = "/no/such <b>&amp;</b> \"quoted\" back\\slash \u2028 ✕";
    struct Case {
        const char* op;
        json::Value args;
        std::string want;
    };
    const Case cases[] = {
        {"SetChannel", {"nightly"}, "unknown channel — try release, staging or dev"},
        {"SetInstallPath", {odd}, "path doesn't exist: " + odd},
        {"SaveProfile", {json::Value::object()}, "profile needs at least a display name"},
        {"SetChannel", json::Value::array(), "SetChannel: takes 1 argument(s), got 0"},
        {"Play", {"", ""}, "could not find Hogwarts Legacy — install it via Steam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const json::Value r = call(c.op, c.args);
        EXPECT_EQ(r, json::Value({{"failed", c.want}, {"type", "string"}})) << r.dump();
    }
    // Names outside the fifteen, sent down the transport as the methods send theirs.
    for (const char* op : {"OnStartup", "OnShutdown", "emitStatus", "Nothing"}) {
        const json::Value r = session->executeAsync(
            "const [op, done] = arguments; window.__orvexBridge.call(op, []).then(v => done({ok: v}), e => done({failed: e}));",
            json::Value::array({op}));
        EXPECT_EQ(r, json::Value({{"failed", std::string("no operation named ") + op}}));
    }
    // And results in their JSON form.
    EXPECT_EQ(call("GetLastServer"), json::Value({{"ok", ""}}));
    EXPECT_EQ(call("GetProfile"), json::Value({{"ok", json::Value::object()}}));
    const json::Value settings = call("GetSettings");
    EXPECT_EQ(settings["ok"]["channel"], "release");
    EXPECT_EQ(settings["ok"]["launcher_version"], "0.1.0");
}

// "progress" comes only from a play session, so no start-up event can blur what is seen here.
TEST_F(WindowTest, EventsWaitForTheirFirstSubscriberAndPrecedeTheResult) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Nobody listens yet: the session's progress event is kept for the first subscriber.
    EXPECT_EQ(call("Play", {"", ""})["failed"], "could not find Hogwarts Legacy — install it via Steam");

    const json::Value seen = session->executeAsync(R"(
        const done = arguments[0];
        const seen = [];
        window.orvex.runtime.on('progress', function (p) {
            seen.push('first ' + arguments.length + ' ' + p.percent + ' ' + p.status);
            // Subscribed during the delivery: too late for this event, in time for the next.
            window.orvex.runtime.on('progress', q => seen.push('late ' + q.percent));
        });
        window.orvex.runtime.on('progress', p => seen.push('second ' + p.percent));
        window.orvex.app.Play('', '').then(() => done(seen), e => { seen.push('failed ' + e); done(seen); });)");
    EXPECT_EQ(seen, json::Value::array({"first 1 0 Checking install…", "second 0", "first 1 0 Checking install…",
                                        "second 0", "late 0",
                                        "failed could not find Hogwarts Legacy — install it via Steam"}));
}

// A page loaded again has a bridge of its own: it is told what the service says from then on,
// kept until it subscribes, and its calls are answered; answers meant for the document before
// settle nothing in it.
TEST_F(WindowTest, BridgeWorksAgainAfterTheDocumentIsLoadedAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    session->execute("window.marker = 1; setTimeout(() => location.reload());");
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                return page("window.marker === undefined && document.readyState === 'complete' && !!window.orvex")
                    .get<bool>();
            } catch (const WebDriverError&) {
                return false;
            }
        },
        kPageLimit));
    EXPECT_EQ(call("Play", {"", ""})["failed"], "could not find Hogwarts Legacy — install it via Steam");
    const json::Value seen = session->executeAsync(R"(
        const done = arguments[0];
        window.orvex.runtime.on('progress', p => done([p.percent, p.status]));)");
    EXPECT_EQ(seen, json::Value::array({0, "Checking install…"}));
    EXPECT_EQ(call("GetSettings")["ok"]["channel"], "release");
}

// A message nested far deeper than any of the page's would overflow the stack of a recursive walk:
// it is refused at once, and the window goes on answering.
TEST_F(WindowTest, SurvivesAMessageNestedTwoHundredThousandLevelsDeep) {
    ASSERT_NO_FATAL_FAILURE(start());
    session->execute(R"(
        const depth = 200000;
        window.webkit.messageHandlers.orvex.postMessage(
            '{"kind":"call","id":"deep:1","op":"SetChannel","args":[' + '['.repeat(depth) + ']'.repeat(depth) + ']}');)");
    EXPECT_EQ(call("GetSettings")["ok"]["channel"], "release");
    EXPECT_TRUE(waitUntil([&] { return log().find("bridge: ignored a page message: nested deeper than 32 levels") !=
                                       std::string::npos; },
                          30s))
        << log();
}

class StalledContent {
public:
    StalledContent(const fs::path& root, const std::string& stalledPath) {
        auto s = testing::startContentHost(root);
        if (!s) throw std::runtime_error(s.error().message());
        server = std::move(*s);
        server->raw().Get(stalledPath, [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m);
            released.wait(lock, [&] { return open; });
            res.status = 404;
        });
    }
    ~StalledContent() {
        release();
        server->stop();
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        released.notify_all();
    }
    std::unique_ptr<devserve::DevServer> server;

private:
    std::mutex m;
    std::condition_variable released;
    bool open = false;
};

TEST_F(WindowTest, CallsOverlap) {
    testing::makeFakeGameInstall(tmp / "home/.steam/steam");
    StalledContent content(tmp / "content", "/client/release/manifest.json");
    ASSERT_NO_FATAL_FAILURE(start());

    session->execute(R"(
        window.playResult = null;
        window.orvex.app.Play('localhost:7777', 'Tester').then(v => window.playResult = {ok: v},
                                                                e => window.playResult = {failed: e});)");
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto r = content.server->requests();
            return std::find(r.begin(), r.end(), "/client/release/manifest.json") != r.end();
        },
        60s))
        << "Play reaches the manifest fetch";

    // While Play waits for the content service, other calls come and go.
    const json::Value during = session->executeAsync(R"(
        const done = arguments[0];
        Promise.all([window.orvex.app.GetSettings(), window.orvex.app.GetStatus()])
            .then(([settings, status]) => done({settings, status, playPending: window.playResult === null}));)");
    EXPECT_EQ(during["playPending"], true);
    EXPECT_EQ(during["settings"]["channel"], "release");
    EXPECT_EQ(during["status"]["busy"], true);
    EXPECT_EQ(during["status"]["game_found"], true);

    content.release();
    ASSERT_TRUE(waitUntil([&] { return !page("window.playResult").is_null(); }, 60s));
    const std::string failure = page("window.playResult.failed").get<std::string>();
    EXPECT_TRUE(failure.starts_with("could not reach Orvex CDN: ")) << failure;
    EXPECT_EQ(call("GetStatus")["ok"]["busy"], false);
}

TEST_F(WindowTest, StartupHookRunsOnceBesideThePage) {
    const fs::path game = testing::makeFakeGameInstall(tmp / "home/.steam/steam");
    StalledContent content(tmp / "content", "/_test/never");
    fs::create_directories(tmp / "content/servers");
    std::ofstream(tmp / "content/servers/list.json")
        << R"({"schema":1,"servers":[{"id":"eu-1","name":"Hogsmeade EU","address":"eu.example:7777"}]})";
    ASSERT_NO_FATAL_FAILURE(start());

    // Its three tasks: discovery (the status knows the game), the update check, the server list.
    ASSERT_TRUE(waitUntil([&] { return call("GetStatus")["ok"]["game_found"] == true; }, 60s));
    EXPECT_EQ(call("GetStatus")["ok"]["game_root"], game.string());
    ASSERT_TRUE(waitUntil([&] { return call("ListServers")["ok"].size() == 1; }, 60s));
    // The update check says nothing to the page when no update is published: its request is
    // the sign that it ran. Closing before it arrives would end the process under it.
    const auto askedFor = [&](const std::string& path) {
        const auto requests = content.server->requests();
        return std::find(requests.begin(), requests.end(), path) != requests.end();
    };
    ASSERT_TRUE(waitUntil([&] { return askedFor("/launcher/release/manifest.json"); }, 60s));

    x->sendDelete(window);
    ASSERT_EQ(exitStatus(), 0) << log();
    std::map<std::string, int> asked;
    for (const std::string& path : content.server->requests()) ++asked[path];
    EXPECT_EQ(asked, (std::map<std::string, int>{{"/launcher/release/manifest.json", 1}, {"/servers/list.json", 1}}));
}

// ---- staying on the page --------------------------------------------------------------------

TEST_F(WindowTest, NeverLeavesThePageAndOpensTheBrowserOnlyForTheCommunity) {
    StalledContent content(tmp / "content", "/_test/never");
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string outside = "https://localhost:" + std::to_string(contentPort()) + "/_test/status/204";
    // The link and the form lead to this build's content host, whatever its port.
    session->execute("document.getElementById('outside-link').href = arguments[0];"
                     "document.getElementById('outside-form').action = arguments[0];",
                     json::Value::array({outside}));

    session->click(session->findElement("#outside-link"));
    session->click(session->findElement("#outside-submit"));
    session->click(session->findElement("#new-window-link"));
    session->execute("location.href = arguments[0];", json::Value::array({outside}));
    EXPECT_TRUE(page("window.open('" + outside + "') === null").get<bool>());
    const json::Value loads = session->executeAsync(R"(
        const [url, done] = arguments;
        const image = new Image();
        const imageLoad = new Promise(r => { image.onload = () => r('loaded'); image.onerror = () => r('refused'); });
        image.src = url;
        Promise.all([fetch(url).then(() => 'fetched', () => 'refused'), imageLoad]).then(done);)",
                                                    json::Value::array({outside}));
    EXPECT_EQ(loads, json::Value::array({"refused", "refused"}));

    // The link and the address change meet the navigation policy, the link to a new window the
    // new-window policy, the form the page's content security policy.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string l = log();
            std::size_t refused = 0;
            for (std::size_t at = l.find("refused to leave the page for " + outside); at != std::string::npos;
                 at = l.find("refused to leave the page for " + outside, at + 1))
                ++refused;
            return refused == 2 && l.find("refused a new window for orvex://app/index.html") != std::string::npos;
        },
        30s))
        << log();
    const json::Value violations = page("window.testPage.violations");
    EXPECT_TRUE(std::find(violations.begin(), violations.end(), "form-action " + outside) != violations.end())
        << violations.dump();
    EXPECT_EQ(session->url(), "orvex://app/");
    EXPECT_EQ(x->shownWindows().size(), 1u);

    EXPECT_EQ(call("OpenDiscordOAuth"), json::Value({{"ok", nullptr}}));
    ASSERT_TRUE(waitUntil([&] { return !readAll(tmp / "browser-opened.txt").empty(); }, 30s)) << log();
    EXPECT_EQ(readAll(tmp / "browser-opened.txt"), std::string(buildinfo::communityInviteURL) + "\n")
        << "the community link, and nothing the page tried";
    for (const std::string& path : content.server->requests())
        EXPECT_FALSE(path.starts_with("/_test/")) << "the page reached the network: " << path;
}

// ---- the drag region and the window buttons -------------------------------------------------

class WindowDragTest : public WindowTest {
protected:
    // The middle of the element on the window, as the page lays it out.
    std::pair<int, int> centreOf(const std::string& selector) {
        const json::Value r = session->execute(
            "const b = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];",
            json::Value::array({selector}));
        return {r[0].get<int>(), r[1].get<int>()};
    }

    // Presses the primary button at (fromX, fromY) of the window, moves by (dx, dy) and releases.
    // When `expectMove` is true the press must move the window; the move starts when the window
    // manager has it, so the pointer keeps nudging until the window follows.
    void drag(std::pair<int, int> from, int dx, int dy, bool expectMove) {
        const Rect start = x->geometry(window);
        const int sx = start.x + from.first, sy = start.y + from.second;
        x->xdotool({"mousemove", "--", std::to_string(sx), std::to_string(sy)});
        x->xdotool({"mousedown", "1"});
        if (expectMove) {
            int nudge = 0;
            ASSERT_TRUE(waitUntil(
                [&] {
                    nudge = nudge % 8 + 1;
                    x->xdotool({"mousemove", "--", std::to_string(sx + nudge), std::to_string(sy + nudge)});
                    return x->geometry(window).x != start.x;
                },
                30s, 100ms))
                << "the window did not follow the pointer";
        }
        x->xdotool({"mousemove", "--", std::to_string(sx + dx / 2), std::to_string(sy + dy / 2)});
        x->xdotool({"mousemove", "--", std::to_string(sx + dx), std::to_string(sy + dy)});
        if (expectMove) {
            EXPECT_TRUE(waitUntil(
                [&] {
                    const Rect g = x->geometry(window);
                    return g.x == start.x + dx && g.y == start.y + dy;
                },
                30s));
        }
        x->xdotool({"mouseup", "1"});
    }
};

TEST_F(WindowDragTest, TitleBarMovesTheWindowAndItsControlsDoNot) {
    x->startWindowManager();
    ASSERT_NO_FATAL_FAILURE(start());
    const Rect home = x->geometry(window);
    snapshot("before");

    // Presses on the buttons and the control inside the title bar, released off them so that
    // none of them acts: the window must stay where it is.
    for (const char* control : {"#btn-min", "#btn-close", "#title-button"}) {
        SCOPED_TRACE(control);
        const auto at = centreOf(control);
        ASSERT_NO_FATAL_FAILURE(drag(at, -300, 200, false));
        const std::string id = std::string(control).substr(1);
        ASSERT_TRUE(waitUntil(
            [&] { return page("window.testPage.presses.includes('" + id + "')").get<bool>(); }, 30s));
        ASSERT_EQ(x->geometry(window), home) << "a press on " << control << " moved the window";
    }
    // The title bar's empty stretch moves it, by exactly the pointer's way: had any press above
    // started a move, the window would not be where this one alone puts it.
    ASSERT_NO_FATAL_FAILURE(drag(centreOf("#channel-badge"), -60, 45, true));
    ASSERT_NO_FATAL_FAILURE(drag({720, 20}, -30, 25, true));
    snapshot("moved");
    EXPECT_EQ(x->geometry(window), (Rect{home.x - 90, home.y + 70, 1100, 720}));
    EXPECT_EQ(page("window.testPage.presses.filter(p => p === 'btn-close').length").get<int>(), 1)
        << "the page still gets its presses";

    // A click on the minimise button minimises, and after the moves the page still takes clicks.
    const auto minimise = centreOf("#btn-min");
    pointerTo(minimise.first, minimise.second);
    x->xdotool({"click", "1"});
    EXPECT_TRUE(waitUntil([&] { return x->wmState(window) == 3; }, 30s)) << "iconic";
    snapshot("minimised");
}

// ---- no browser behaviour -------------------------------------------------------------------

TEST_F(WindowTest, BrowserKeysAndMenusDoNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    session->execute("window.marker = 42;");
    const auto windowsBefore = x->shownWindows();
    pointerTo(600, 500);
    x->xdotool({"click", "1"});
    x->xdotool({"click", "3"});
    x->xdotool({"key", "F5", "ctrl+r", "ctrl+shift+r", "ctrl+f", "ctrl+p", "ctrl+plus", "ctrl+minus", "ctrl+0",
                "alt+Left", "alt+Right", "ctrl+u", "ctrl+s", "x"});
    ASSERT_TRUE(waitUntil([&] { return page("window.testPage.keys.includes('x')").get<bool>(); }, 30s));
    snapshot("after-keys");

    EXPECT_EQ(page("window.marker"), 42) << "not reloaded";
    EXPECT_EQ(page("[innerWidth, innerHeight, devicePixelRatio]"), json::Value::array({1100, 720, 1})) << "not zoomed";
    EXPECT_EQ(session->url(), "orvex://app/");
    EXPECT_EQ(page("window.testPage.presses.length"), 2) << "both presses reached the page";
    EXPECT_EQ(x->shownWindows(), windowsBefore) << "no menu, dialog or find bar";
    EXPECT_EQ(log().find("window shell: page loaded", log().find("window shell: page loaded") + 1), std::string::npos)
        << "loaded once";
}

// ---- failing to start -----------------------------------------------------------------------

TEST(WindowFailureTest, NoDisplayIsAFatalShellError) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::string want;
    };
    const Case cases[] = {
        {"unset", std::nullopt, "Window shell error: cannot open a display: DISPLAY is not set"},
        {"nothing there", ":4095", "Window shell error: cannot open the display :4095"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ProcessOptions o;
        o.env["LOCALAPPDATA"] = (tmp / "appdata").string();
        o.env["DISPLAY"] = c.display;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.workingDir = tmp.path();
        o.timeout = 60s;
        const testing::ProcessResult r = testing::runProcess(testing::launcherExe(), o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Orvex Launcher v0.1.0\n");
        EXPECT_NE(r.err.find("\n" + c.want + "\n"), std::string::npos) << r.err;
        EXPECT_NE(readAll(tmp / "appdata/Orvex/launcher.log").find("FATAL: " + c.want), std::string::npos);
        fs::remove(tmp / "appdata/Orvex/launcher.log");
    }
}

}  // namespace
}  // namespace orvex
