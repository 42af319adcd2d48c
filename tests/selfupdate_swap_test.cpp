// The self-update's swap script and its apply step. The apply step runs in a stand-in launcher
// copied into a temporary folder (tests/updatehost), so every file it leaves lies there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/https_server.h"
#include "update/selfupdate.h"
#include "session/session.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "platform/sys.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::buildPath;
using orvex::testing::HttpsServer;
using orvex::testing::ProcessOptions;
using orvex::testing::ProcessResult;
using orvex::testing::readAll;
using orvex::testing::runProcess;
using orvex::testing::TempDir;

// The script must be exactly these bytes: cmd reads it line by line, the wait loop's lines are
// joined by LF alone, and "%" in a folder name must come out literally.
TEST(SwapBat, ExactBytes) {
    struct Case {
        const char* name;
        const char* exe;
        const char* want;
    };
    const Case cases[] = {
        {"path with spaces", R"(C:\Program Files\Orvex Launcher\orvex-launcher.exe)",
         "@echo off\r\n"
         "setlocal\r\n"
         ":wait\n"
         "tasklist /FI \"PID eq 4242\" 2>NUL | find /I \"4242\" >NUL\n"
         "if not errorlevel 1 (\n"
         "  timeout /t 1 /nobreak >nul\n"
         "  goto wait\n"
         ")\r\n"
         "if exist \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe.old\" "
         "del \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe.old\"\r\n"
         "ren \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe\" \"orvex-launcher.exe.old\"\r\n"
         "if not exist \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe.old\" goto keep\r\n"
         "ren \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe.new\" \"orvex-launcher.exe\"\r\n"
         "if not exist \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe\" goto undo\r\n"
         "start \"\" \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe\" --post-update 0.1.0\r\n"
         "goto done\r\n"
         ":undo\r\n"
         "ren \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe.old\" \"orvex-launcher.exe\"\r\n"
         ":keep\r\n"
         "start \"\" \"C:\\Program Files\\Orvex Launcher\\orvex-launcher.exe\"\r\n"
         ":done\r\n"
         "del \"%~f0\"\r\n"},
        {"percent signs in folder and file name", R"(D:\Games\100% Orvex\%PATH%.exe)",
         "@echo off\r\n"
         "setlocal\r\n"
         ":wait\n"
         "tasklist /FI \"PID eq 4242\" 2>NUL | find /I \"4242\" >NUL\n"
         "if not errorlevel 1 (\n"
         "  timeout /t 1 /nobreak >nul\n"
         "  goto wait\n"
         ")\r\n"
         "if exist \"D:\\Games\\100%% Orvex\\%%PATH%%.exe.old\" del \"D:\\Games\\100%% Orvex\\%%PATH%%.exe.old\"\r\n"
         "ren \"D:\\Games\\100%% Orvex\\%%PATH%%.exe\" \"%%PATH%%.exe.old\"\r\n"
         "if not exist \"D:\\Games\\100%% Orvex\\%%PATH%%.exe.old\" goto keep\r\n"
         "ren \"D:\\Games\\100%% Orvex\\%%PATH%%.exe.new\" \"%%PATH%%.exe\"\r\n"
         "if not exist \"D:\\Games\\100%% Orvex\\%%PATH%%.exe\" goto undo\r\n"
         "start \"\" \"D:\\Games\\100%% Orvex\\%%PATH%%.exe\" --post-update 0.1.0\r\n"
         "goto done\r\n"
         ":undo\r\n"
         "ren \"D:\\Games\\100%% Orvex\\%%PATH%%.exe.old\" \"%%PATH%%.exe\"\r\n"
         ":keep\r\n"
         "start \"\" \"D:\\Games\\100%% Orvex\\%%PATH%%.exe\"\r\n"
         ":done\r\n"
         "del \"%~f0\"\r\n"},
    };
    for (const Case& c : cases) {
        const std::string exe = c.exe;
        EXPECT_EQ(composeSwapBat(exe, exe + ".new", 4242, "0.1.0"), c.want) << c.name;
    }
}

// These fail before anything is fetched or written, so they can run in the test process itself.
TEST(ApplyUpdate, MissingFieldsFailBeforeAnyStep) {
    UpdateInfo noURL;
    noURL.SHA256 = std::string(64, 'a');
    UpdateInfo noDigest;
    noDigest.URL = "https://localhost:1/orvex-launcher";
    const std::optional<UpdateInfo> cases[] = {std::nullopt, noURL, noDigest};
    fs::path newExe = *sys::executablePath();
    newExe += ".new";
    for (const auto& info : cases) {
        int reports = 0;
        auto r = ApplyUpdate(info, [&](const Progress&) { ++reports; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "update manifest missing required fields");
        EXPECT_EQ(reports, 0);
        EXPECT_FALSE(fs::exists(newExe));
    }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

std::filesystem::path updateHostExe() { return buildPath(ORVEX_UPDATE_HOST_EXE); }

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A launcher folder with the stand-in launcher in it, and a content service.
class ApplyUpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir);
        exe = dir / ("orvex-launcher" + updateHostExe().extension().string());
        fs::copy_file(updateHostExe(), exe);
        newExe = exe;
        newExe += ".new";
        server.write("files/orvex-launcher-0.2.0", newBytes);
        newDigest = *sha256File(server.root() / "files/orvex-launcher-0.2.0");
    }

    void offer(const std::string& version, const std::string& exeJson) {
        server.write("launcher/dev/manifest.json",
                     R"({"schema":1,"version":")" + version + R"(","notes":"n")" +
                         (exeJson.empty() ? "" : R"(,"exe":)" + exeJson) + "}");
    }
    std::string exeJson(const std::string& path, const std::string& sha256, long long size) const {
        return R"({"url":")" + server.url(path) + R"(","sha256":")" + sha256 + R"(","size":)" + std::to_string(size) +
               "}";
    }

    ProcessResult runHost(std::vector<std::string> mode) {
        ProcessOptions o;
        o.args = {"--appdata", sys::toUtf8(box.appData())};
        o.args.insert(o.args.end(), mode.begin(), mode.end());
        o.env = box.environment();
        o.workingDir = dir;
        o.timeout = std::chrono::seconds(60);
        return runProcess(exe, o);
    }
    ProcessResult throughService(const std::string& host) { return runHost({"--host", host, "--channel", "dev"}); }

    // The names in the launcher's folder, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(sys::toUtf8(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir tmp;
    testing::Sandbox box{tmp.path()};  // the stand-in sets its data folder from --appdata too
    HttpsServer server;
    // Blanks and a non-ASCII letter: cmd must read the script's paths as the folder's real name.
    const fs::path dir = tmp / "Orvex Launcher Été";
    fs::path exe, newExe;
    const std::string newBytes = "the bytes of launcher 0.2.0";
    std::string newDigest;
};

TEST_F(ApplyUpdateFlow, FailuresReportTheirMessageAndLeaveOnlyWhatTheyShould) {
    const std::string downloading = "progress 5 Downloading launcher…\n";
    const std::string verifying = "progress 80 Verifying signature…\n";
    const std::string base = sys::toUtf8(exe.filename());
    struct Case {
        const char* name;
        std::string version;
        std::string exe;                      // the manifest's "exe" object; empty: none
        std::string host;                     // empty: the test's server
        std::optional<std::string> staleNew;  // a ".new" left by an earlier attempt
        std::string wantOut;
        std::optional<std::string> wantNew;  // content of ".new" afterwards; nullopt: absent
    };
    const Case cases[] = {
        {"own version on offer", "0.1.0", exeJson("/files/orvex-launcher-0.2.0", newDigest, 27), "", std::nullopt,
         "result: no update available\n", std::nullopt},
        {"no exe on offer", "0.2.0", "", "", std::nullopt, "result: no update available\n", std::nullopt},
        {"service unreachable", "0.2.0", exeJson("/files/orvex-launcher-0.2.0", newDigest, 27), "localhost:1",
         std::nullopt, "result: no update available\n", std::nullopt},
        {"exe without url", "0.2.0", R"({"sha256":")" + newDigest + R"(","size":27})", "", std::nullopt,
         "result: update manifest missing required fields\n", std::nullopt},
        {"download fails", "0.2.0", exeJson("/files/missing", newDigest, 27), "", "from an earlier attempt",
         downloading + "result: download failed: HTTP 404\n", "from an earlier attempt"},
        {"length differs", "0.2.0", exeJson("/files/orvex-launcher-0.2.0", newDigest, 28), "", "from an earlier attempt",
         downloading + "result: size mismatch — refused\n", std::nullopt},
        {"digest differs", "0.2.0", exeJson("/files/orvex-launcher-0.2.0", std::string(64, 'b'), 27), "", std::nullopt,
         downloading + verifying + "result: SHA-256 mismatch — refused\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.version, c.exe);
        fs::remove(newExe);
        if (c.staleNew) writeFile(newExe, *c.staleNew);

        const ProcessResult r = throughService(c.host.empty() ? server.host() : c.host);
        EXPECT_EQ(r.out, c.wantOut) << r.err;
        EXPECT_EQ(r.exitCode, 1);
        if (c.wantNew) {
            EXPECT_EQ(readAll(newExe), *c.wantNew);
        } else {
            EXPECT_FALSE(fs::exists(newExe));
        }
        std::vector<std::string> want = {base};
        if (c.wantNew) want.push_back(base + ".new");
        EXPECT_EQ(files(), want) << "no script, no other file";
    }
}

TEST_F(ApplyUpdateFlow, ScriptThatCannotBeWrittenLeavesTheDownload) {
    offer("0.2.0", exeJson("/files/orvex-launcher-0.2.0", newDigest, 27));
    // A folder where the script should go: writing the script fails, nothing is started.
    fs::create_directories(dir / sys::u8path(swapScriptName()) / "in-the-way");
    const ProcessResult r = throughService(server.host());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.starts_with("progress 5 Downloading launcher…\nprogress 80 Verifying signature…\n"
                                  "progress 95 Scheduling swap…\nresult: "))
        << r.out;
    EXPECT_EQ(r.out.find("result: ok"), std::string::npos);
    EXPECT_EQ(readAll(newExe), newBytes) << "the verified download stays for the next attempt";
    EXPECT_EQ(r.err.find("swap script launched"), std::string::npos);
}

// Whole program: the stand-in launcher applies the update and exits; the script it started
// waits for that, swaps in the offered build (the real launcher) and starts it with
// "--post-update 0.1.0"; that start logs its post-update line and removes the ".old".
class SwapFlow : public ApplyUpdateFlow {
protected:
    void SetUp() override {
        ApplyUpdateFlow::SetUp();
        offered = "builds/" + sys::toUtf8(exe.filename()) + "-0.2.0";
        fs::create_directories((server.root() / offered).parent_path());
        fs::copy_file(testing::launcherExe(), server.root() / offered);
        offeredDigest = *sha256File(server.root() / offered);
        std::transform(offeredDigest.begin(), offeredDigest.end(), offeredDigest.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // An ".old" from an earlier update must not block this one.
        writeFile(fs::path(exe) += ".old", "left from an earlier update");
    }

    ProcessResult runHostForSwap(std::vector<std::string> mode) {
        ProcessOptions o;
        o.args = {"--appdata", sys::toUtf8(box.appData())};
        o.args.insert(o.args.end(), mode.begin(), mode.end());
        o.env = box.environment();
        // The restarted launcher must stop at its window, not open one.
        o.env["DISPLAY"] = std::nullopt;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
#ifdef ORVEX_SWAP_STANDINS_DIR
        // Wine lacks working tasklist, find and timeout; the script finds the stand-ins first.
        o.env["PATH"] = sys::toUtf8(buildPath(ORVEX_SWAP_STANDINS_DIR)) + ";" + sys::getEnv("PATH").value_or("");
#endif
        o.workingDir = dir;
        o.timeout = std::chrono::seconds(60);
        return runProcess(exe, o);
    }

    std::string log() const { return readAll(box.dataDir() / "launcher.log"); }

    // Waits until the swap and the restart are done, as far as the files and the log tell.
    void expectSwapped(const ProcessResult& host) {
        ASSERT_EQ(host.exitCode, 0) << host.out << host.err;
        EXPECT_EQ(host.out,
                  "progress 5 Downloading launcher…\n"
                  "progress 80 Verifying signature…\n"
                  "progress 95 Scheduling swap…\n"
                  "progress 100 Update staged. Restart to apply.\n"
                  "result: ok\n"
                  "swap pending: yes\n")
            << "the script waits while the launcher lives";
        EXPECT_NE(log().find("self-update: swap script launched (pid "), std::string::npos) << log();
        EXPECT_NE(log().find(" at " + sys::toUtf8(dir / sys::u8path(swapScriptName()))), std::string::npos) << log();

        const std::string postUpdate = "self-update: post-update boot; upgraded from v0.1.0 → v0.1.0";
        fs::path old = exe;
        old += ".old";
        (void)testing::waitUntil(
            [&] { return log().find(postUpdate) != std::string::npos && !fs::exists(old) && files().size() == 1; },
            std::chrono::seconds(60));
        EXPECT_NE(log().find(postUpdate), std::string::npos) << log();
        EXPECT_EQ(files(), std::vector<std::string>{sys::toUtf8(exe.filename())})
            << "the .new moved in, the .old removed by the restarted launcher, the script gone";
        EXPECT_EQ(readAll(exe), readAll(server.root() / offered));

        // Let the restarted launcher reach its end before the folder goes.
        (void)testing::waitUntil(
            [&] {
                const std::string l = log();
                return l.find("FATAL: ") != std::string::npos || l.find("window shell: run returned") != std::string::npos;
            },
            std::chrono::seconds(60));
    }

    std::string offered, offeredDigest;
};

TEST_F(SwapFlow, ThroughTheService) {
    // The operator's tool offers the build on the channel, as it would on the real service.
    ProcessOptions publish;
    publish.args = {"launcher", "--out", sys::toUtf8(server.root()), "--channel", "dev", "--base-url",
                    "https://" + server.host(), "--exe", sys::toUtf8(server.root() / offered), "--version", "0.2.0"};
    const ProcessResult published = runProcess(buildPath(ORVEX_PUBLISH_EXE), publish);
    ASSERT_EQ(published.exitCode, 0) << published.out << published.err;
    expectSwapped(runHostForSwap({"--host", server.host(), "--channel", "dev"}));
}

TEST_F(SwapFlow, SizeZeroSkipsTheLengthAndAnUpperCaseDigestMatches) {
    expectSwapped(runHostForSwap({"--direct", server.url("/" + offered), offeredDigest, "0"}));
}

}  // namespace
}  // namespace orvex
