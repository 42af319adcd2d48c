// The launcher as a process: exit statuses, banner, start lines, fatal stops.
#include <gtest/gtest.h>

#include <regex>

#include "app/launcher.h"
#include "platform/log.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "platform/sys.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

using orvex::testing::launcherExe;
using orvex::testing::ProcessOptions;
using orvex::testing::readAll;
using orvex::testing::runProcess;
using orvex::testing::TempDir;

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
