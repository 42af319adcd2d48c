// The Linux swap script run for real: it waits for a live process, then swaps and starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "update/selfupdate.h"
#include "platform/sys.h"
#include "support/subprocess.h"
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

}  // namespace
}  // namespace orvex
