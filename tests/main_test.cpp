// The launcher as a process: exit statuses, banner, start lines, fatal stops.
#include <gtest/gtest.h>

#include <regex>

#include "app/launcher.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "session/session.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "platform/sys.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex {
namespace {

using orvex::testing::launcherExe;
using orvex::testing::ProcessOptions;
using orvex::testing::readAll;
using orvex::testing::runProcess;
using orvex::testing::snapshotTree;
using orvex::testing::startProcess;
using orvex::testing::TempDir;
using orvex::testing::Tree;

class LauncherProcessTest : public ::testing::Test {
protected:
    orvex::testing::ProcessResult run(std::vector<std::string> args) {
        ProcessOptions o;
        o.args = std::move(args);
        o.env = box.environment();
        o.workingDir = tmp.path();
        return runProcess(launcherExe(), o);
    }
    std::string log() const { return readAll(box.dataDir() / "launcher.log"); }
    TempDir tmp;
    orvex::testing::Sandbox box{tmp.path()};
};

TEST_F(LauncherProcessTest, HelpPrintsUsageAndExitsZero) {
    for (const char* h : {"-h", "--help", "-help"}) {
        const auto r = run({h});
        EXPECT_EQ(r.exitCode, 0) << h;
        EXPECT_NE(r.out.find("Usage of orvex-launcher:"), std::string::npos);
        EXPECT_NE(r.out.find("-post-update string"), std::string::npos);
        EXPECT_EQ(log(), "") << "no line before the switches are read";
    }
}

#ifndef _WIN32
// GTK and WebKitGTK come with the window alone: the executable's own libraries, all mapped at
// every start (the dynamic loader's list of them), name neither, so the headless road stays small.
TEST_F(LauncherProcessTest, OnlyTheWindowBringsTheWindowToolkit) {
    ProcessOptions o;
    o.env = box.environment();
    o.env["LD_TRACE_LOADED_OBJECTS"] = "1";
    const auto r = runProcess(launcherExe(), o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("libcurl"), std::string::npos) << r.out;
    for (const char* toolkit : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"})
        EXPECT_EQ(r.out.find(toolkit), std::string::npos) << toolkit << " in\n" << r.out;
}

// Without a display the window road loads the window and stops with the display's problem.
TEST_F(LauncherProcessTest, WindowWithoutADisplayStopsWithItsReason) {
    ProcessOptions o;
    o.env = box.environment();
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.workingDir = tmp.path();
    const auto r = runProcess(launcherExe(), o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Window shell error: cannot open a display: DISPLAY is not set"), std::string::npos) << r.err;
    EXPECT_NE(log().find("window shell: module loaded"), std::string::npos) << log();
}
#endif

TEST_F(LauncherProcessTest, SwitchErrorsExitTwoBeforeAnyLogLine) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--nightly"}, {"-config"}, {"-headless=maybe"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("Usage of orvex-launcher:"), std::string::npos);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::filesystem::exists(tmp / "appdata/Orvex/launcher.log")) << "created by the log set-up";
        EXPECT_EQ(log(), "");
    }
}

TEST_F(LauncherProcessTest, BrokenSettingsFileIsFatal) {
    for (const char* content : {"", "{\"channel\":", "{\"channel\": 3}"}) {
        tmp.write("orvex-launcher.json", content);
        const auto r = run({});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Orvex Launcher v0.1.0\n");
        EXPECT_NE(r.err.find("\nConfig error: json: "), std::string::npos) << r.err;
        EXPECT_NE(log().find(" config error: json: "), std::string::npos);
        EXPECT_NE(log().find(" FATAL: Config error: json: "), std::string::npos);
        EXPECT_EQ(readAll(tmp / "orvex-launcher.json"), content) << "no settings file is written";
        std::filesystem::remove(tmp / "appdata/Orvex/launcher.log");
    }
}

TEST_F(LauncherProcessTest, StartLinesAndSettledChannel) {
    struct Case {
        const char* name;
        const char* settings;  // nullptr: no file
        std::vector<std::string> args;
        const char* flagsChannel;
        const char* channel;
    };
    const Case cases[] = {
        {"defaults", nullptr, {}, "release", "release"},
        {"settings channel kept", R"({"channel":"dev"})", {}, "release", "dev"},
        {"switch overrides settings", R"({"channel":"dev"})", {"-channel", "staging"}, "staging", "staging"},
        {"explicit empty switch", R"({"channel":"dev"})", {"--channel="}, "", "release"},
        {"unknown channel name accepted", nullptr, {"-channel=nightly"}, "nightly", "nightly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tmp / "orvex-launcher.json");
        std::filesystem::remove(tmp / "appdata/Orvex/launcher.log");
        if (c.settings) tmp.write("orvex-launcher.json", c.settings);
        auto args = c.args;
        args.push_back("--post-update=0.0.9");
        const auto r = run(args);
        EXPECT_TRUE(r.out.starts_with("Orvex Launcher v0.1.0\n")) << r.out;
        const std::string l = log();
        const std::string ts = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
        const std::regex start(ts + R"(---- Orvex Launcher start at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d \(pid=\d+\) ----\n)" +
                               ts + "flags: headless=false debug=false channel=" + c.flagsChannel + "\n" + ts +
                               "logfile: .*launcher\\.log\n" + ts +
                               "self-update: post-update boot; upgraded from v0\\.0\\.9 → v0\\.1\\.0\n" + ts +
                               "config loaded: channel=" + c.channel + " install_path_set=false\n[^]*");
        EXPECT_TRUE(std::regex_match(l, start)) << l;
    }
}

// ---- one launcher per data folder -------------------------------------------------------------
// Here the test itself holds the data folder's lock, as a running launcher does; the whole
// launcher beside another one is in headless_linux_test and the window's hand-over in
// shell/window_test.

class SecondLauncherTest : public LauncherProcessTest {
protected:
    void SetUp() override {
        // A session under way: the client file it placed and the record that lists it.
        const std::string placed = "Phoenix/Binaries/Win64/Mods/Orvex/OrvexClient.dll";
        tmp.write("game/" + placed, "client");
        tmp.write("appdata/Orvex/state/staged.json",
                  encodeSidecar({1, "1.0.0", "2026-01-01T00:00:00Z", sys::toUtf8(tmp / "game"), {placed}}));
        auto attempt = instance::lockDataFolder(box.dataDir());
        ASSERT_TRUE(attempt) << attempt.error().message();
        ASSERT_TRUE(attempt->lock);
        lock = std::move(attempt->lock);
        before = snapshotTree(tmp.path());
    }

    // Everything but the log as it was when the lock was taken.
    Tree untouched() const {
        Tree now = snapshotTree(tmp.path());
        now.erase("appdata/Orvex/launcher.log");
        Tree was = before;
        was.erase("appdata/Orvex/launcher.log");
        return was == now ? Tree{} : now;
    }

    std::optional<instance::Lock> lock;
    Tree before;
};

TEST_F(SecondLauncherTest, HeadlessStartStopsWithTheRunningLaunchersPid) {
    const std::string line = fmt::format("Orvex is already running (pid {}) — close it first\n", sys::processId());
    for (std::vector<std::string> args : {std::vector<std::string>{"--headless"}, {"--headless", "--sync-only"},
                                          {"--headless", "--verify"}, {"--headless", "--dry-run"}}) {
        SCOPED_TRACE(args.back());
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(untouched(), Tree{}) << "nothing cleaned, staged or downloaded";
        EXPECT_EQ(log(), "");
    }
}

// The window start hands over to the running launcher instead of cleaning up under it; this one
// has no window to bring to the front.
TEST_F(SecondLauncherTest, WindowStartHandsOverAndExitsZero) {
    const auto r = run({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(untouched(), Tree{}) << "the orphan clean-up did not run";
    EXPECT_NE(log().find(fmt::format(" instance lock: another launcher is running (pid {}) without a window\n",
                                     sys::processId())),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("window shell"), std::string::npos) << log();
}

// The build a self-update restarted waits for the folder's lock, then starts as usual.
TEST_F(SecondLauncherTest, PostUpdateStartWaitsForTheLock) {
    ProcessOptions o;
    o.args = {"--post-update=0.0.9", "--headless", "--dry-run"};
    o.env = box.environment();
    o.workingDir = tmp.path();
    auto p = startProcess(launcherExe(), o);
    ASSERT_TRUE(orvex::testing::waitUntil(
        [&] { return log().find(" self-update: waiting up to 60s for the running launcher (pid ") != std::string::npos; },
        std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(log().find("post-update boot"), std::string::npos) << "nothing before the lock";
    lock.reset();

    const auto r = p.wait(std::chrono::seconds(60));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err.find("Orvex is still running"), std::string::npos) << r.err;
    EXPECT_NE(log().find("self-update: post-update boot; upgraded from v0.0.9"), std::string::npos) << log();
    EXPECT_EQ(readAll(box.dataDir() / "launcher.lock"), std::to_string(p.pid()) + "\n") << "it held the lock";
}

TEST(FaultHandlerTest, LogsPanicThenFaultsAgain) {
    // Nothing above the handler catches, as in the launcher's own main().
    auto unguarded = []() noexcept { runGuarded([]() -> int { throw std::runtime_error("boom in the main thread"); }); };
    EXPECT_DEATH(unguarded(),
        "PANIC: boom in the main thread");
}

TEST(FaultHandlerTest, PassesTheWorksResultThrough) {
    EXPECT_EQ(runGuarded([] { return 7; }), 7);
}

}  // namespace
}  // namespace orvex
