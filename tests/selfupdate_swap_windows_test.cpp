// The swap script run by cmd for real with a download another process holds open, as an antivirus
// scanning it would: the second rename fails, the first is undone, and the old build starts as it
// was, without claiming an update.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>

#include "platform/sys.h"
#include "support/envguard.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "update/selfupdate.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::readAll;
using orvex::testing::TempDir;
using orvex::testing::waitUntil;

TEST(SwapBatRun, ALockedDownloadLeavesTheOldBuildUnderItsName) {
    TempDir tmp;
    orvex::testing::Sandbox box(tmp / "box");
    box.useInThisProcess();
    orvex::testing::EnvGuard path{"PATH"};
    sys::setEnv("PATH", sys::toUtf8(orvex::testing::buildPath(ORVEX_SWAP_STANDINS_DIR)) + ";" +
                            sys::getEnv("PATH").value_or(""));

    const fs::path dir = tmp / "app";
    fs::create_directories(dir);
    const fs::path exe = dir / "orvex-launcher.exe";
    fs::copy_file(orvex::testing::launcherExe(), exe);  // the old build: the real launcher
    fs::path newExe = exe;
    newExe += ".new";
    tmp.write("app/orvex-launcher.exe.new", "the new build");

    // What the script waits for: a process that has ended already.
    orvex::testing::ProcessOptions quick;
    quick.args = {"/c", "exit"};
    orvex::testing::ChildProcess ended = orvex::testing::startProcess("C:\\windows\\system32\\cmd.exe", quick);
    const std::uint32_t pid = ended.pid();
    ended.wait(std::chrono::seconds(30));

    // Held open without leave to rename or delete it.
    HANDLE held = ::CreateFileW(newExe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const fs::path script = dir / sys::u8path(swapScriptName());
    ASSERT_TRUE(sys::writeFileReplacing(script, *swapScriptBytes(exe, newExe, pid, "0.1.0"), 0644));
    ASSERT_TRUE(startSwapScript(script, dir));

    const fs::path log = box.dataDir() / "launcher.log";
    const bool done = waitUntil([&] { return !fs::exists(script) && fs::exists(log); }, std::chrono::seconds(60));
    ::CloseHandle(held);
    ASSERT_TRUE(done) << "the script ends and the old build starts";
    ASSERT_TRUE(waitUntil([&] { return readAll(log).find("flags: ") != std::string::npos; }, std::chrono::seconds(30)));
    EXPECT_EQ(readAll(log).find("post-update"), std::string::npos) << readAll(log);
    EXPECT_EQ(*sys::readFile(exe), *sys::readFile(orvex::testing::launcherExe())) << "the old build has its name";
    EXPECT_FALSE(fs::exists(dir / "orvex-launcher.exe.old"));
    EXPECT_EQ(readAll(newExe), "the new build");
    // Let the started launcher end (it has no window to open here) before the folder goes.
    (void)waitUntil([&] { return readAll(log).find("Window shell error") != std::string::npos ||
                                 readAll(log).find("FATAL") != std::string::npos; },
                    std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvex
