// The Linux swap script run for real: it waits for a live process, then swaps and starts.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "update/selfupdate.h"
#include "platform/sys.h"
#include "support/envguard.h"
#include "support/tempdir.h"

extern char** environ;

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::readAll;
using orvex::testing::TempDir;

// A process the script can wait for; killed (and left unreaped) by exit(), reaped at the end.
class Sleeper {
public:
    Sleeper() {
        char sleep[] = "sleep", secs[] = "60";
        char* argv[] = {sleep, secs, nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~Sleeper() {
        if (!pid_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Ends the process but leaves it a zombie, as a launcher is until its parent reaps it.
    void exit() { kill(pid_, SIGKILL); }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = 0;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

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

        Sleeper launcher;
        ASSERT_NE(launcher.pid(), 0u);
        const fs::path script = dir / "orvex_update.sh";
        ASSERT_TRUE(sys::writeFileReplacing(script, *swapScriptBytes(exe, newExe, launcher.pid(), "0.1.0"), 0755));
        auto started = startSwapScript(script, dir);
        ASSERT_TRUE(started) << started.error().message();

        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(readAll(exe), fakeLauncher("old")) << "nothing moves while the process lives";
        EXPECT_TRUE(fs::exists(script));

        launcher.exit();
        ASSERT_TRUE(waitUntil([&] { return !fs::exists(script); })) << "the script deletes itself";
        if (*c.wantStarted) {
            ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "started.txt"); }));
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

    Sleeper launcher;
    ASSERT_NE(launcher.pid(), 0u);
    const fs::path script = dir / "orvex_update.sh";
    ASSERT_TRUE(sys::writeFileReplacing(script, *swapScriptBytes(exe, newExe, launcher.pid(), "0.1.0"), 0755));
    ASSERT_TRUE(startSwapScript(script, dir));
    launcher.exit();

    ASSERT_TRUE(waitUntil([&] { return !fs::exists(script); })) << "the script deletes itself";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "started.txt"); }));
    EXPECT_EQ(readAll(dir / "started.txt"), "old \n") << "started as it was, no --post-update";
    EXPECT_EQ(readAll(exe), fakeLauncher("old"));
    EXPECT_FALSE(fs::exists(newExe)) << "a download that cannot be put in place is not kept for ever";
    EXPECT_EQ(readAll(dir / "orvex-launcher.old/orvex-launcher/keep.txt"), "someone's folder");

    const std::string lines = readAll(log);
    ASSERT_TRUE(lines.starts_with(earlier)) << lines;
    const std::string added = lines.substr(earlier.size());
    EXPECT_TRUE(std::regex_match(added, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} self-update: swap failed: )"
                                                   R"(could not move .*orvex-launcher aside \(.+\); started it again )"
                                                   R"(without the update, .*orvex-launcher\.new removed\n)")))
        << added;
}

}  // namespace
}  // namespace orvex
