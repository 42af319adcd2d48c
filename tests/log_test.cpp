#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/log.h"
#include "platform/sys.h"
#include "support/envguard.h"
#include "support/sandbox.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

using orvex::testing::readAll;
using orvex::testing::TempDir;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { box.useInThisProcess(); }
    void TearDown() override { resetLoggingForTest(); }
    TempDir tmp;
    orvex::testing::Sandbox box{tmp.path()};
};

TEST_F(LogTest, PlainFormBeforeSetUp) {
    ::testing::internal::CaptureStderr();
    logf("update check: {}", "HTTP 404 for https://x");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d update check: HTTP 404 for https://x\n)")))
        << err;
}

TEST_F(LogTest, AfterSetUpEveryLineGoesToStandardErrorAndTheFile) {
    tmp.write("appdata/Orvex/launcher.log", "earlier run\n");
    const std::string path = setupFileLogging();
    ASSERT_EQ(sys::u8path(path), box.dataDir() / "launcher.log");
    ::testing::internal::CaptureStderr();
    logLine("first");
    logLine("second\n");
    logIfErr("save config", Result<void>{});
    logIfErr("save config", Result<void>(std::unexpected(Error("disk full"))));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string file = readAll(path);
    const std::regex want(
        R"(earlier run\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} first\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} second\n)"
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} save config: disk full\n)");
    EXPECT_TRUE(std::regex_match(file, want)) << file;
    EXPECT_EQ(file.substr(std::string("earlier run\n").size()), err);
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    const std::string path = setupFileLogging();
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logf("thread {} line {} {}", t, i, std::string(100, 'x'));
        });
    for (auto& th : threads) th.join();
    (void)::testing::internal::GetCapturedStderr();
    const std::string file = readAll(path);
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} thread \d line \d+ x{100})");
    size_t count = 0, start = 0;
    for (size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
        ASSERT_TRUE(std::regex_match(file.substr(start, nl - start), line)) << file.substr(start, nl - start);
    EXPECT_EQ(count, 1600u);
}

TEST_F(LogTest, NoDataFolderMeansNoLogFile) {
    orvex::testing::EnvGuard guard{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    sys::unsetEnv("XDG_DATA_HOME");
    sys::unsetEnv("HOME");
    sys::setEnv("LOCALAPPDATA", "");
    EXPECT_EQ(setupFileLogging(), "");
    tmp.write("blocker", "a file where the data folder's parent should be");
    sys::setEnv("LOCALAPPDATA", sys::toUtf8(tmp / "blocker"));
    EXPECT_EQ(setupFileLogging(), "");
}

}  // namespace
}  // namespace orvex
