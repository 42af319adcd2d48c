// The Linux swap script run for real: it waits for a live process, then swaps and starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "update/selfupdate.h"
#include "platform/sys.h"
#include "support/subprocess.h"
#include "support/envguard.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::readAll;
using orvex::testing::TempDir;
using orvex::testing::waitUntil;

// A stand-in executable: records how it was started, in its own folder.
std::string fakeLauncher(std::string_view name) {
    return fmt::format("#!/bin/sh\necho \"{} $*\" > \"$(dirname \"$0\")/started.txt\"\n", name);
}

TEST(SwapScript, WaitsForTheProcessThenSwapsAndStarts) {
    struct Case {
        const char* name;
        bool newMissing;      // an earlier script already did the swap
        const char* wantExe;  // content of E afterwards
        const char* wantStarted;
        bool wantOld;
    };
    const Case cases[] = {
        {"swaps, drops the stale .old and starts the new one", false, "new", "new --post-update 0.1.0", true},
        {"a done swap is left alone", true, "old", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Quotes, blanks and a dollar sign in the folder name must reach sh as plain text.
        const fs::path dir = tmp / "it's a $HOME folder";
        fs::create_directories(dir);
        const fs::path exe = dir / "orvex-launcher";
        fs::path newExe = exe, old = exe;
        newExe += ".new";
        old += ".old";
        tmp.write("it's a $HOME folder/orvex-launcher", fakeLauncher("old"));
        tmp.write("it's a $HOME folder/orvex-launcher.old", "stale");
        fs::permissions(exe, fs::perms::owner_all);
        if (!c.newMissing) {
            tmp.write("it's a $HOME folder/orvex-launcher.new", fakeLauncher("new"));
            ASSERT_TRUE(makeExecutable(newExe));
        }

        // A process the script can wait for; kill() ends it but leaves it a zombie, as a launcher
        // is until its parent reaps it.
        orvex::testing::ProcessOptions sleep;
        sleep.args = {"60"};
        orvex::testing::ChildProcess launcher = orvex::testing::startProcess("/bin/sleep", sleep);
        const fs::path script = dir / "orvex_update.sh";
        ASSERT_TRUE(sys::writeFileReplacing(script, *swapScriptBytes(exe, newExe, launcher.pid(), "0.1.0"), 0755));
        auto started = startSwapScript(script, dir);
        ASSERT_TRUE(started) << started.error().message();

        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(readAll(exe), fakeLauncher("old")) << "nothing moves while the process lives";
        EXPECT_TRUE(fs::exists(script));

        launcher.kill();
        ASSERT_TRUE(waitUntil([&] { return !fs::exists(script); }, std::chrono::seconds(20))) << "the script deletes itself";
        if (*c.wantStarted) {
            ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "started.txt"); }, std::chrono::seconds(20)));
        }
        EXPECT_EQ(readAll(exe), fakeLauncher(c.wantExe));
        EXPECT_EQ(readAll(dir / "started.txt"), *c.wantStarted ? std::string(c.wantStarted) + "\n" : "");
        if (c.wantOld) {
            EXPECT_EQ(readAll(old), fakeLauncher("old"));
        }
        EXPECT_EQ(fs::exists(old), c.wantOld || c.newMissing) << "the stale .old is dropped only by a swap";
        EXPECT_FALSE(fs::exists(newExe));
    }
}


// When the running launcher cannot be moved aside nothing was swapped: the old build starts as it
// was, without claiming an update, the download goes, and the launcher's log says why.
TEST(SwapScript, AFailedSwapStartsTheOldBuildAsItWasAndLogsWhy) {
    orvex::testing::EnvGuard env{"LOCALAPPDATA"};
    TempDir tmp;
    sys::setEnv("LOCALAPPDATA", sys::toUtf8(tmp / "appdata"));
    const std::string earlier = "2026/01/01 10:00:00.000001 an earlier line\n";
    const fs::path log = tmp.write("appdata/Orvex/launcher.log", earlier);
    const fs::path dir = tmp / "app";
    const fs::path exe = dir / "orvex-launcher";
    fs::path newExe = exe;
    newExe += ".new";
    tmp.write("app/orvex-launcher", fakeLauncher("old"));
    fs::permissions(exe, fs::perms::owner_all);
    tmp.write("app/orvex-launcher.new", fakeLauncher("new"));
    ASSERT_TRUE(makeExecutable(newExe));
    // Someone's folder where the old build should go aside, holding what mv may not replace.
    tmp.write("app/orvex-launcher.old/orvex-launcher/keep.txt", "someone's folder");

    orvex::testing::ProcessOptions sleep;
    sleep.args = {"60"};
    orvex::testing::ChildProcess launcher = orvex::testing::startProcess("/bin/sleep", sleep);
    const fs::path script = dir / "orvex_update.sh";
    ASSERT_TRUE(sys::writeFileReplacing(script, *swapScriptBytes(exe, newExe, launcher.pid(), "0.1.0"), 0755));
    ASSERT_TRUE(startSwapScript(script, dir));
    launcher.kill();

    ASSERT_TRUE(waitUntil([&] { return !fs::exists(script); }, std::chrono::seconds(20))) << "the script deletes itself";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "started.txt"); }, std::chrono::seconds(20)));
    EXPECT_EQ(readAll(dir / "started.txt"), "old \n") << "started as it was, no --post-update";
    EXPECT_EQ(readAll(exe), fakeLauncher("old"));
    EXPECT_FALSE(fs::exists(newExe)) << "a download that cannot be put in place is not kept for ever";
    EXPECT_EQ(readAll(dir / "orvex-launcher.old/orvex-launcher/keep.txt"), "someone's folder");

    const std::string lines = readAll(log);
    ASSERT_TRUE(lines.starts_with(earlier)) << lines;
    const std::string added = lines.substr(earlier.size());
    EXPECT_TRUE(std::regex_match(added, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} self-update: swap failed: )"
                                                   R"(could not keep .*orvex-launcher aside \(.+\); started it again )"
                                                   R"(without the update, .*orvex-launcher\.new removed\n)")))
        << added;
}

// Undoes a chattr +i when the test ends, however it ends, so that the folder can go.
struct Immutable {
    fs::path path;
    bool set = false;
    explicit Immutable(fs::path p) : path(std::move(p)) {
        orvex::testing::ProcessOptions o;
        o.args = {"+i", path.string()};
        set = orvex::testing::runProcess("/usr/bin/chattr", o).exitCode == 0;
    }
    ~Immutable() {
        if (!set) return;
        orvex::testing::ProcessOptions o;
        o.args = {"-i", path.string()};
        orvex::testing::runProcess("/usr/bin/chattr", o);
    }
};

// Renames the system refuses, even to root: an immutable launcher file (the new build cannot
// take its name) and an immutable folder (the old one cannot even be kept aside). Either way the
// name keeps the old build, which starts as it was, and the log says why.
TEST(SwapScript, ARefusedRenameLeavesTheOldBuildUnderItsName) {
    struct Case {
        const char* name;
        bool wholeFolder;
        const char* reason;
    } cases[] = {
        {"immutable launcher file", false, R"(could not move .*orvex-launcher\.new into place \(.+\))"},
        {"immutable folder", true, R"(could not keep .*orvex-launcher aside \(.+\))"},
    };
    for (const Case& c : cases) {
        orvex::testing::EnvGuard env{"LOCALAPPDATA"};
        TempDir tmp;
        sys::setEnv("LOCALAPPDATA", sys::toUtf8(tmp / "appdata"));
        const fs::path log = tmp.write("appdata/Orvex/launcher.log", "");
        const fs::path dir = tmp / "app";
        const fs::path exe = dir / "orvex-launcher";
        fs::path newExe = exe;
        newExe += ".new";
        const fs::path started = tmp / "started.txt";
        const auto launcher = [&](std::string_view name) {
            return fmt::format("#!/bin/sh\necho \"{} $*\" > '{}'\n", name, started.string());
        };
        tmp.write("app/orvex-launcher", launcher("old"));
        fs::permissions(exe, fs::perms::owner_all);
        tmp.write("app/orvex-launcher.new", launcher("new"));
        ASSERT_TRUE(makeExecutable(newExe));

        orvex::testing::ProcessOptions sleep;
        sleep.args = {"60"};
        orvex::testing::ChildProcess running = orvex::testing::startProcess("/bin/sleep", sleep);
        const fs::path script = dir / "orvex_update.sh";
        ASSERT_TRUE(sys::writeFileReplacing(script, *swapScriptBytes(exe, newExe, running.pid(), "0.1.0"), 0755));
        const Immutable pinned(c.wholeFolder ? dir : exe);
        if (!pinned.set) GTEST_SKIP() << "chattr +i is not available here";
        ASSERT_TRUE(startSwapScript(script, dir));
        running.kill();

        ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }, std::chrono::seconds(20))) << c.name;
        EXPECT_EQ(readAll(started), "old \n") << c.name << ": started as it was, no --post-update";
        EXPECT_EQ(readAll(exe), launcher("old")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "orvex-launcher.old")) << c.name;
        const std::string lines = readAll(log);
        EXPECT_TRUE(std::regex_search(lines, std::regex(std::string("self-update: swap failed: ") + c.reason)))
            << c.name << "\n" << lines;
    }
}

// An install in a folder the launcher cannot write to (the package's /usr/bin; here a folder made
// immutable, which stops root too) is not offered a self-update that would only fail.
TEST(SelfUpdateFolder, ALauncherInAFolderItCannotWriteCannotReplaceItself) {
    TempDir tmp;
    const fs::path exe = tmp.write("app/orvex-launcher", "launcher");
    EXPECT_TRUE(canReplaceItself(exe));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "app"), fs::directory_iterator()), 1)
        << "the probe is gone again";
    const Immutable pinned(tmp / "app");
    if (!pinned.set) GTEST_SKIP() << "chattr +i is not available here";
    EXPECT_FALSE(canReplaceItself(exe));
}

}  // namespace
}  // namespace orvex
