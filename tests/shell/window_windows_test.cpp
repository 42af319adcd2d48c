// The window on Windows, as far as it can run under Wine, where no WebView2 Runtime exists: the
// runtime look-up against the documented registry keys written into the prefix, folders on disk
// and the loader's environment variables, and the window
// road of the real executable ending with the fatal path and a message a player understands —
// with no runtime, with a registered runtime whose files are gone, with a library that is not a
// runtime, and with a stand-in runtime that cannot start. With a display (Xvfb), a stand-in
// runtime that plays the page shows what the window does with a runtime that works: the page's
// calls and events over the bridge, events that come before the page listens (across a reload too),
// calls that take effect in the page's order, and the loader's variables and its one retry.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/sys.h"
#include "shell/webview2_runtime.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::launcherExe;
using orvex::testing::ProcessOptions;
using orvex::testing::ProcessResult;
using orvex::testing::readAll;
using orvex::testing::runProcess;
using orvex::testing::TempDir;

// The keys as Microsoft's distribution guide spells them.
constexpr const wchar_t* kMachineClients =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kMachineClientState =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kUserClients = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kUserClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Microsoft Edge's preview channels, each of which carries a WebView2 runtime.
constexpr const wchar_t* kBetaMachineClients =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr const wchar_t* kCanaryUserClients =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
constexpr const wchar_t* kCanaryUserClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path windowsPath(std::string p) {
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return sys::u8path(p).make_preferred();
}

// A runtime registration in the prefix's registry for the length of a test. Tests that touch it
// hold the CTest lock "webview2_registry".
class RuntimeRegistration {
public:
    // Whatever is registered now. Under Wine that can only be what a test run that was killed
    // left behind; on Windows it is a real runtime, which the tests leave alone.
    static bool present() {
        for (const auto& [root, key] : places()) {
            HKEY k = nullptr;
            if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
                ::RegCloseKey(k);
                return true;
            }
        }
        return false;
    }
    static void removeAll() {
        for (const auto& [root, key] : places()) {
            ::RegDeleteTreeW(root, key.c_str());
            ::RegDeleteKeyW(root, key.c_str());
        }
    }
    RuntimeRegistration() = default;
    RuntimeRegistration(const RuntimeRegistration&) = delete;
    RuntimeRegistration& operator=(const RuntimeRegistration&) = delete;
    ~RuntimeRegistration() { removeAll(); }

    void set(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
        HKEY k = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        const LSTATUS rc = ::RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(k);
        ASSERT_EQ(rc, ERROR_SUCCESS);
    }

private:
    // Every place of every channel the look-up reads.
    static std::vector<std::pair<HKEY, std::wstring>> places() {
        std::vector<std::pair<HKEY, std::wstring>> all;
        for (const webview2::ChannelInfo& channel : webview2::kChannels)
            for (const webview2::RegistrationPlace& place : webview2::registrationPlaces(channel.clientId)) {
                const HKEY root = place.hive == webview2::Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
                all.emplace_back(root, sys::widen(place.clientKey));
                all.emplace_back(root, sys::widen(place.clientStateKey));
            }
        return all;
    }
};

class WindowWineTest : public ::testing::Test {
protected:
    // The launcher's window road makes Wine start its desktop process (explorer.exe), which
    // would keep the launcher's output pipes open after the launcher has exited. Started here,
    // it belongs to the test process and ends with it.
    static void SetUpTestSuite() { ::GetDesktopWindow(); }

    void SetUp() override {
        if (!underWine() && RuntimeRegistration::present())
            GTEST_SKIP() << "a WebView2 Runtime is registered on this machine";
        RuntimeRegistration::removeAll();
        ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
        ::SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);
        ::SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", nullptr);
    }

    static bool underWine() {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }

    // <Application>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll under the test's folder.
    fs::path applicationFolder() const { return tmp_ / "EdgeWebView" / "Application"; }
    fs::path libraryOf(const std::string& version) const { return libraryIn(applicationFolder() / version); }
    static fs::path libraryIn(const fs::path& versionFolder) {
        return versionFolder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    }
    fs::path placeLibrary(const std::string& version, const fs::path& from) const {
        return placeLibraryIn(applicationFolder() / version, from);
    }
    static fs::path placeLibraryIn(const fs::path& versionFolder, const fs::path& from) {
        const fs::path to = libraryIn(versionFolder);
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }

    // The launcher's window road, as a player starts it: no switches, its own data folder.
    ProcessResult startWindow() const {
        ProcessOptions o;
        o.env["LOCALAPPDATA"] = sys::toUtf8(tmp_ / "appdata");
        o.workingDir = tmp_.path();
        o.timeout = std::chrono::minutes(2);
        return runProcess(launcherExe(), o);
    }

    TempDir tmp_;
    RuntimeRegistration registration_;
};

TEST_F(WindowWineTest, LookUpReadsTheDocumentedKeys) {
    const fs::path library = placeLibrary("120.0.2210.91", windowsPath(ORVEX_FAKE_WEBVIEW2_DLL));
    const auto none = webview2::findInstalledRuntime();
    ASSERT_FALSE(none) << none->library;
    EXPECT_EQ(none.error().message(), webview2::kNotInstalledMessage);

    // Per-user, its folder named with an environment variable as a REG_EXPAND_SZ.
    ::SetEnvironmentVariableW(L"ORVEX_TEST_RUNTIME_ROOT", applicationFolder().wstring().c_str());
    registration_.set(HKEY_CURRENT_USER, kUserClients, L"pv", L"120.0.2210.91");
    registration_.set(HKEY_CURRENT_USER, kUserClients, L"location", L"%ORVEX_TEST_RUNTIME_ROOT%", REG_EXPAND_SZ);
    auto found = webview2::findInstalledRuntime();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(fs::equivalent(sys::u8path(found->library), library), true) << found->library;
    EXPECT_EQ(found->hive, webview2::Hive::CurrentUser);
    EXPECT_EQ(found->version, "120.0.2210.91");

    // Machine-wide, in the 32-bit view, by the updater's ClientState record: chosen first.
    registration_.set(HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.2210.91");
    registration_.set(HKEY_LOCAL_MACHINE, kMachineClientState, L"EBWebView",
                      (applicationFolder() / "120.0.2210.91").wstring());
    found = webview2::findInstalledRuntime();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->hive, webview2::Hive::LocalMachine);
    EXPECT_EQ(fs::equivalent(sys::u8path(found->library), library), true) << found->library;
}

// What Microsoft's loader does beyond the first detection, against the prefix's registry and real
// folders: a version folder recorded without "pv", Edge's preview channels when no WebView2
// Runtime is there, and the folder WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names, relative ones too.
TEST_F(WindowWineTest, LookUpBehavesLikeMicrosoftsLoader) {
    const fs::path fake = windowsPath(ORVEX_FAKE_WEBVIEW2_DLL);
    const fs::path stable = tmp_ / "EdgeWebView" / "Application" / "120.0.2210.91";
    const fs::path beta = tmp_ / "Edge Beta" / "Application" / "132.0.2957.26";
    const fs::path canary = tmp_ / "Edge SxS" / "Application" / "134.0.3075.0";
    const fs::path fixed = tmp_ / "Microsoft.WebView2.FixedVersionRuntime.128.0.2739.42.x64";
    for (const fs::path& folder : {stable, beta, canary, fixed}) placeLibraryIn(folder, fake);
    const fs::path empty = tmp_ / "no runtime here";
    fs::create_directories(empty);

    struct Registered {
        HKEY root;
        const wchar_t* key;
        const wchar_t* name;
        std::wstring value;
    };
    struct Case {
        const char* name;
        std::vector<Registered> registry;
        std::optional<std::wstring> browserFolder;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
        fs::path library;         // found; or empty, and then `error`
        std::string runtimeName;  // how messages name it; empty: the named folder's runtime
        std::string error;        // a part of the error's text
    };
    const std::wstring stableApp = stable.parent_path().wstring(), betaApp = beta.parent_path().wstring();
    const Case cases[] = {
        {"the ClientState folder, no pv", {{HKEY_CURRENT_USER, kUserClientState, L"EBWebView", stable.wstring()}}, {},
         libraryIn(stable), "the Microsoft Edge WebView2 Runtime 120.0.2210.91", ""},
        {"Edge Beta only",
         {{HKEY_LOCAL_MACHINE, kBetaMachineClients, L"pv", L"132.0.2957.26"},
          {HKEY_LOCAL_MACHINE, kBetaMachineClients, L"location", betaApp}},
         {}, libraryIn(beta), "the WebView2 runtime of Microsoft Edge Beta 132.0.2957.26", ""},
        {"the WebView2 Runtime before Edge Canary",
         {{HKEY_CURRENT_USER, kCanaryUserClients, L"pv", L"134.0.3075.0"},
          {HKEY_CURRENT_USER, kCanaryUserClientState, L"EBWebView", canary.wstring()},
          {HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.2210.91"},
          {HKEY_LOCAL_MACHINE, kMachineClients, L"location", stableApp}},
         {}, libraryIn(stable), "the Microsoft Edge WebView2 Runtime 120.0.2210.91", ""},
        {"Edge Canary when the WebView2 Runtime's files are gone",
         {{HKEY_CURRENT_USER, kCanaryUserClients, L"pv", L"134.0.3075.0"},
          {HKEY_CURRENT_USER, kCanaryUserClientState, L"EBWebView", canary.wstring()},
          {HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"121.0.2277.83"},
          {HKEY_LOCAL_MACHINE, kMachineClients, L"location", stableApp}},
         {}, libraryIn(canary), "the WebView2 runtime of Microsoft Edge Canary 134.0.3075.0", ""},
        {"the named folder before the registry",
         {{HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.2210.91"},
          {HKEY_LOCAL_MACHINE, kMachineClients, L"location", stableApp}},
         fixed.wstring(), libraryIn(fixed), "", ""},
        {"a relative named folder", {}, fixed.filename().wstring(), libraryIn(fixed), "", ""},
        {"a named folder without a runtime",
         {{HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.2210.91"},
          {HKEY_LOCAL_MACHINE, kMachineClients, L"location", stableApp}},
         empty.wstring(), {}, "",
         "no runtime here, which holds no WebView2 runtime (no EBWebView\\x64\\EmbeddedBrowserWebView.dll)"},
    };
    // Relative folders are taken from the current one.
    wchar_t before[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(::SetCurrentDirectoryW(tmp_.path().wstring().c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRegistration registration;
        for (const Registered& r : c.registry) registration.set(r.root, r.key, r.name, r.value);
        ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                                  c.browserFolder ? c.browserFolder->c_str() : nullptr);
        const auto found = webview2::findInstalledRuntime();
        if (c.error.empty()) {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_TRUE(fs::equivalent(sys::u8path(found->library), c.library)) << found->library;
            if (c.runtimeName.empty()) {
                EXPECT_TRUE(found->fromFolder);
                EXPECT_TRUE(fs::equivalent(sys::u8path(found->folder), c.library.parent_path().parent_path().parent_path()))
                    << found->folder;
                EXPECT_EQ(found->name(), "the WebView2 runtime in " + found->folder);
            } else {
                EXPECT_FALSE(found->fromFolder);
                EXPECT_EQ(found->name(), c.runtimeName);
            }
        } else {
            ASSERT_FALSE(found) << found->library;
            EXPECT_TRUE(contains(found.error().message(), c.error)) << found.error().message();
            EXPECT_TRUE(found.error().message().starts_with("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names "))
                << found.error().message();
        }
    }
    ::SetCurrentDirectoryW(before);
}

TEST_F(WindowWineTest, WindowRoadEndsWithAMessageThePlayerUnderstands) {
    const std::string version = "120.0.0.1";
    struct Case {
        const char* name;
        const char* library;  // what lies where the runtime's library should be; null: nothing
        bool registered;
        std::string message;  // after "Window shell error: "
    };
    const Case cases[] = {
        {"no runtime", nullptr, false,
         "the Microsoft Edge WebView2 Runtime is not installed — install it from Microsoft and start Orvex again"},
        {"registered, files gone", nullptr, true, webview2::filesMissingMessage(version)},
        {"a library that is no runtime", ORVEX_FAKE_WEBVIEW2_WRONG_DLL, true,
         "the Microsoft Edge WebView2 Runtime 120.0.0.1 cannot be started by this launcher (its library has no "
         "CreateWebViewEnvironmentWithOptionsInternal) — update Orvex"},
        {"a runtime that cannot start", ORVEX_FAKE_WEBVIEW2_DLL, true,
         "could not start the Microsoft Edge WebView2 Runtime 120.0.0.1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRegistration registration;
        fs::remove_all(applicationFolder());
        if (c.registered) {
            registration.set(HKEY_CURRENT_USER, kUserClients, L"pv", sys::widen(version));
            registration.set(HKEY_CURRENT_USER, kUserClients, L"location", applicationFolder().wstring());
        }
        if (c.library) placeLibrary(version, windowsPath(c.library));

        const ProcessResult r = startWindow();

        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const std::string fatal = "Window shell error: " + c.message;
        EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
        EXPECT_NE(readAll(tmp_ / "appdata/Orvex/launcher.log").find("FATAL: " + fatal), std::string::npos);
    }
}

TEST_F(WindowWineTest, TheRuntimeGetsTheLaunchersDataFolderAndItsFailureIsReported) {
    RuntimeRegistration registration;
    registration.set(HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.0.1");
    registration.set(HKEY_LOCAL_MACHINE, kMachineClients, L"location", applicationFolder().wstring());
    const fs::path library = placeLibrary("120.0.0.1", windowsPath(ORVEX_FAKE_WEBVIEW2_DLL));

    const ProcessResult r = startWindow();

    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    // The stand-in failed with E_ACCESSDENIED through the completion handler.
    EXPECT_NE(r.err.find("Window shell error: could not start the Microsoft Edge WebView2 Runtime 120.0.0.1: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(0x80070005)"), std::string::npos) << r.err;
    const fs::path dataFolder = tmp_ / "appdata" / "Orvex" / "WebView2";
    EXPECT_TRUE(fs::is_directory(dataFolder)) << "made before the runtime starts";
    // Tried twice, as Microsoft's loader does, the same way both times.
    std::string calls = readAll(library.parent_path() / "calls.txt");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t folderAt = calls.find("folder="), folderEnd = calls.find('\n', folderAt);
        ASSERT_NE(folderEnd, std::string::npos) << calls;
        const std::string folder = calls.substr(folderAt + 7, folderEnd - folderAt - 7);
        EXPECT_TRUE(fs::equivalent(sys::u8path(folder), dataFolder)) << folder;
        calls = calls.substr(0, folderAt) + calls.substr(folderEnd + 1);
    }
    EXPECT_EQ(calls, "check=1\ntype=0\noptions=null\nhandler=ok\ncheck=1\ntype=0\noptions=null\nhandler=ok\n");
    EXPECT_NE(readAll(tmp_ / "appdata/Orvex/launcher.log").find("(0x80070005); trying once more"), std::string::npos);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}


// The stand-in runtime of FAKE_WEBVIEW2_PAGE starts, asks for the page, speaks as the page and as
// a player (a call, a stranger's message, links away, a pop-up, minimise, quit) and writes down
// what the window did. Needs a display: run under xvfb-run (CTest does).
TEST_F(WindowWineTest, ThePageRunsInTheWindowOverTheBridge) {
    wchar_t display[256];
    if (::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) GTEST_SKIP() << "no display";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool devTools;
    };
    const Case cases[] = {{"a player's start", {}, false}, {"with --debug", {"--debug"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeRegistration registration;
        registration.set(HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.0.1");
        registration.set(HKEY_LOCAL_MACHINE, kMachineClients, L"location", applicationFolder().wstring());
        fs::remove_all(applicationFolder());
        const fs::path library = placeLibrary("120.0.0.1", windowsPath(ORVEX_FAKE_WEBVIEW2_PAGE_DLL));
        const fs::path played = library.parent_path();
        fs::remove(tmp_ / "orvex-launcher.json");

        ProcessOptions o;
        o.args = c.args;
        o.env["LOCALAPPDATA"] = sys::toUtf8(tmp_ / "appdata");
        o.workingDir = tmp_.path();
        o.timeout = std::chrono::minutes(2);
        const ProcessResult r = runProcess(launcherExe(), o);

        ASSERT_EQ(r.exitCode, 0) << r.err << readAll(played / "calls.txt");
        // The calls in the order the window made them; sizes and visibility follow the window's
        // own messages and are checked apart.
        std::vector<std::string> calls;
        const std::vector<std::string> all = linesOf(readAll(played / "calls.txt"));
        std::copy_if(all.begin(), all.end(), std::back_inserter(calls), [](const std::string& l) {
            return !l.starts_with("bounds ") && !l.starts_with("visible ");
        });
        const std::string dataFolder = sys::toUtf8(tmp_ / "appdata" / "Orvex" / "WebView2");
        std::vector<std::string> want = {
            "environment type=0 for " + dataFolder,
            "parent OrvexLauncherWindow \"Orvex\" client 1100x720 popup=1 caption=0 thickframe=0 maximizebox=0 "
            "minimizebox=1 visible=1",
            "background 255 8 8 12",
            "settings webmessage=1",
            "settings contextmenus=0",
            "settings statusbar=0",
            std::string("settings devtools=") + (c.devTools ? "1" : "0"),
            "settings hostobjects=0",
            "settings zoom=0",
            "settings acceleratorkeys=0",
            "filter https://orvex.example/* 0",
            "document script",
            "navigate to https://orvex.example/",
        };
        if (c.devTools) want.push_back("devtools window");
        for (const char* line : {"navigate https://orvex.example/ cancel=0", "serve https://orvex.example/ 200",
                                 "serve https://orvex.example/nothing-here.css 404",
                                 "navigate https://orvex.example/#top cancel=0", "navigate https://evil.example/ cancel=1",
                                 "navigate https://orvex.example.evil.com/ cancel=1", "new window handled=1", "iconic=1",
                                 "close"})
            want.push_back(line);
        EXPECT_EQ(calls, want);
        EXPECT_NE(std::find(all.begin(), all.end(), "bounds 0 0 1100 720"), all.end());
        // Minimised, the page stops painting.
        EXPECT_NE(std::find(all.begin(), all.end(), "visible 0"), all.end());

        // The page served is the page staged, with the page's policy.
        EXPECT_EQ(readAll(played / "served-index.txt"), readAll(windowsPath(ORVEX_PAGE_INDEX)));
        const std::string headers = readAll(played / "served-headers.txt");
        EXPECT_TRUE(contains(headers, "Content-Type: text/html; charset=utf-8")) << headers;
        EXPECT_TRUE(contains(headers, "Content-Security-Policy: default-src 'self'")) << headers;
        // The bridge goes in before the page, over the web view's own message port.
        const std::string bridgeScript = readAll(played / "bridge.js.txt");
        EXPECT_TRUE(contains(bridgeScript, "window.chrome.webview")) << bridgeScript;
        EXPECT_TRUE(contains(bridgeScript, "\"GetStatus\"")) << bridgeScript;
        // The page's calls were answered, the stranger's was not.
        const std::string scripts = readAll(played / "scripts.txt");
        EXPECT_TRUE(contains(scripts, "resolve(\"page-1\",")) << scripts;
        EXPECT_TRUE(contains(scripts, "reject(\"page-2\",")) << scripts;
        EXPECT_FALSE(contains(scripts, "stranger")) << scripts;
        // What the service said before the page's bridge was ready reached it once it was.
        EXPECT_TRUE(contains(scripts, R"(emit("servers",[)")) << scripts;
        EXPECT_TRUE(contains(scripts, R"(emit("status",[{"game_root")")) << scripts;
        // The shutdown hook ran after the window closed: it saves the settings file, with the
        // channel of the page's last change.
        EXPECT_TRUE(contains(readAll(tmp_ / "orvex-launcher.json"), R"("channel": "dev")"))
            << readAll(tmp_ / "orvex-launcher.json");
        const std::string log = readAll(tmp_ / "appdata/Orvex/launcher.log");
        EXPECT_TRUE(contains(log, "window shell: page loaded")) << log;
        EXPECT_TRUE(contains(log, "window shell: refused to leave the page for https://evil.example/")) << log;
        EXPECT_TRUE(contains(log, "bridge: ignored a message from https://evil.example/")) << log;
    }
}

// The real executable with the stand-in that plays the page, registered as the WebView2 Runtime,
// playing `play` (see fakewebview2.cpp). Needs a display.
struct PlayedWindow {
    ProcessResult result;
    fs::path played;  // the stand-in's folder: calls.txt, scripts.txt, …
    std::string log;
};

class WindowPageWineTest : public WindowWineTest {
protected:
    void SetUp() override {
        WindowWineTest::SetUp();
        wchar_t display[256];
        if (::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0) GTEST_SKIP() << "no display";
    }

    PlayedWindow playTheWindow(const std::string& play, std::map<std::string, std::optional<std::string>> env = {},
                               bool registered = true) {
        if (registered) {
            registration_.set(HKEY_LOCAL_MACHINE, kMachineClients, L"pv", L"120.0.0.1");
            registration_.set(HKEY_LOCAL_MACHINE, kMachineClients, L"location", applicationFolder().wstring());
        }
        fs::remove_all(applicationFolder());
        PlayedWindow w;
        w.played = placeLibrary("120.0.0.1", windowsPath(ORVEX_FAKE_WEBVIEW2_PAGE_DLL)).parent_path();
        ProcessOptions o;
        o.env = std::move(env);
        o.env["ORVEX_FAKE_WEBVIEW2_PLAY"] = play;
        o.env["LOCALAPPDATA"] = sys::toUtf8(tmp_ / "appdata");
        o.workingDir = tmp_.path();
        o.timeout = std::chrono::minutes(2);
        w.result = runProcess(launcherExe(), o);
        w.log = readAll(tmp_ / "appdata/Orvex/launcher.log");
        return w;
    }
};

// Scripts that reached the page, each with the number of the document it reached.
std::vector<std::pair<int, std::string>> scriptsOf(const fs::path& played) {
    std::vector<std::pair<int, std::string>> scripts;
    for (const std::string& line : linesOf(readAll(played / "scripts.txt"))) {
        const std::size_t space = line.find(' ');
        scripts.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
    }
    return scripts;
}

// What the service says before the page listens reaches it: the start-up's events wait for the
// first document's bridge, and what is on its way when the page reloads waits for the new one's,
// even the part the window had already taken to hand over.
TEST_F(WindowPageWineTest, AnEventSentBeforeThePageListensReachesItInTheWindow) {
    const PlayedWindow w = playTheWindow("reload");

    ASSERT_EQ(w.result.exitCode, 0) << w.result.err << readAll(w.played / "calls.txt");
    const std::string calls = readAll(w.played / "calls.txt");
    EXPECT_FALSE(contains(calls, "script lost")) << calls;
    EXPECT_FALSE(contains(calls, "gave up")) << calls;
    EXPECT_TRUE(contains(calls, "reload cancel=0")) << calls;
    const auto scripts = scriptsOf(w.played);
    const auto reached = [&](int document, const std::string& part) {
        return std::any_of(scripts.begin(), scripts.end(),
                           [&](const auto& s) { return s.first == document && contains(s.second, part); });
    };
    // The start-up's events, said while the first document loaded.
    EXPECT_TRUE(reached(1, R"(emit("status",[{"game_root")")) << readAll(w.played / "scripts.txt");
    EXPECT_TRUE(reached(1, R"(emit("servers",[)")) << readAll(w.played / "scripts.txt");
    // The refresh: its event reached the first document, which then left; its answer waited for
    // the second.
    // (Answered or refused: the list's fetch fails here.)
    EXPECT_TRUE(reached(2, R"(("refresh",)")) << readAll(w.played / "scripts.txt");
    EXPECT_FALSE(reached(1, R"(("refresh",)")) << readAll(w.played / "scripts.txt");
    EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                            [](const auto& s) { return contains(s.second, R"(emit("servers",[)"); }),
              2)
        << "one list from the start, one from the refresh: " << readAll(w.played / "scripts.txt");
}

// Rounds of two quick channel changes, each read back at once by GetSettings: every round reads
// its second change, the settings saved at the end hold the last round's, and a message nested
// 200,000 levels deep before them is refused without harm.
TEST_F(WindowPageWineTest, CallsTakeEffectInThePagesOrderInTheWindow) {
    const PlayedWindow w = playTheWindow("order");

    ASSERT_EQ(w.result.exitCode, 0) << w.result.err << readAll(w.played / "calls.txt");
    EXPECT_FALSE(contains(readAll(w.played / "calls.txt"), "gave up")) << readAll(w.played / "calls.txt");
    const std::string scripts = readAll(w.played / "scripts.txt");
    constexpr int kRounds = 12;  // as the stand-in plays them
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string want = round % 2 == 0 ? "dev" : "staging";
        const std::string answer = "resolve(\"get-" + std::to_string(round) + "\",";
        const std::size_t at = scripts.find(answer);
        ASSERT_NE(at, std::string::npos) << scripts;
        const std::string line = scripts.substr(at, scripts.find('\n', at) - at);
        EXPECT_TRUE(contains(line, "\"channel\":\"" + want + "\"")) << line;
        for (const char* change : {"-a\",", "-b\","})
            EXPECT_TRUE(contains(scripts, "resolve(\"set-" + std::to_string(round) + change)) << scripts;
    }
    EXPECT_TRUE(contains(readAll(tmp_ / "orvex-launcher.json"), R"("channel": "staging")"))
        << readAll(tmp_ / "orvex-launcher.json");
    EXPECT_TRUE(contains(w.log, "bridge: ignored a page message: ")) << w.log;
}

// A session that fails while the window is in front is said by the page alone; minimised, the
// launcher tells the desktop too (the tray's balloon), and the task bar button's progress comes
// and goes without a fault.
TEST_F(WindowPageWineTest, ASessionThatEndsWhileTheWindowIsMinimisedIsToldToTheDesktopInTheWindow) {
    const PlayedWindow w = playTheWindow("play");

    ASSERT_EQ(w.result.exitCode, 0) << w.result.err << readAll(w.played / "calls.txt") << w.log;
    EXPECT_FALSE(contains(readAll(w.played / "calls.txt"), "gave up")) << readAll(w.played / "calls.txt");
    const std::string scripts = readAll(w.played / "scripts.txt");
    for (const char* id : {"play-front", "play-away"})
        // No game in this prefix: the session stops at its first check.
        EXPECT_TRUE(contains(scripts, std::string("reject(\"") + id + "\",\"could not find Hogwarts Legacy — install it via Steam\")"))
            << scripts;
    // The minimised window's session was told; the one before it, in front, only where Wine
    // gave the foreground to another window.
    const std::size_t last = w.log.rfind("desktop notification: ");
    ASSERT_NE(last, std::string::npos) << w.log;
    EXPECT_EQ(w.log.compare(last, 52, "desktop notification: Orvex could not start the game"), 0) << w.log;
    EXPECT_FALSE(contains(w.log, "the tray refused it")) << w.log;
}

// As with Microsoft's loader: WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names the runtime (started as a
// fixed-version one, nothing registered), WEBVIEW2_USER_DATA_FOLDER the data folder, and an
// environment creation that fails once is tried again.
TEST_F(WindowPageWineTest, TheLoadersVariablesAndOneRetryHoldInTheWindow) {
    const fs::path dataFolder = tmp_ / "chosen data";
    const PlayedWindow w = playTheWindow("quit",
                                         {{"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", sys::toUtf8(applicationFolder() / "120.0.0.1")},
                                          {"WEBVIEW2_USER_DATA_FOLDER", sys::toUtf8(dataFolder)},
                                          {"ORVEX_FAKE_WEBVIEW2_FAIL_ONCE", "1"}},
                                         /*registered=*/false);

    ASSERT_EQ(w.result.exitCode, 0) << w.result.err << readAll(w.played / "calls.txt");
    const std::vector<std::string> calls = linesOf(readAll(w.played / "calls.txt"));
    ASSERT_GE(calls.size(), 3u);
    const std::string created = "environment type=1 for " + sys::toUtf8(dataFolder);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{created, "environment refused", created}));
    EXPECT_TRUE(fs::is_directory(dataFolder));
    EXPECT_FALSE(fs::exists(tmp_ / "appdata" / "Orvex" / "WebView2")) << "the launcher's own folder is not used";
    EXPECT_TRUE(contains(w.log, "window shell: WebView2 Runtime 120.0.0.1 at ")) << w.log;
    EXPECT_TRUE(contains(w.log, "could not start the WebView2 runtime in ")) << w.log;
    EXPECT_TRUE(contains(w.log, "; trying once more")) << w.log;
    EXPECT_TRUE(contains(w.log, "window shell: page loaded")) << w.log;
}

}  // namespace
}  // namespace orvex
