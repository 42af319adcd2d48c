// The window on Windows, as far as it can run under Wine, where no WebView2 Runtime exists: the
// runtime look-up against the documented registry keys written into the prefix, and the window
// road of the real executable ending with the fatal path and a message a player understands —
// with no runtime, with a registered runtime whose files are gone, with a library that is not a
// runtime, and with a stand-in runtime that cannot start.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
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
            if (::RegOpenKeyExW(root, key, 0, KEY_READ, &k) == ERROR_SUCCESS) {
                ::RegCloseKey(k);
                return true;
            }
        }
        return false;
    }
    static void removeAll() {
        for (const auto& [root, key] : places()) {
            ::RegDeleteTreeW(root, key);
            ::RegDeleteKeyW(root, key);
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
    static std::vector<std::pair<HKEY, const wchar_t*>> places() {
        return {{HKEY_LOCAL_MACHINE, kMachineClients},
                {HKEY_LOCAL_MACHINE, kMachineClientState},
                {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
                {HKEY_CURRENT_USER, kUserClients},
                {HKEY_CURRENT_USER,
                 L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"}};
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
    }

    static bool underWine() {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }

    // <Application>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll under the test's folder.
    fs::path applicationFolder() const { return tmp_ / "EdgeWebView" / "Application"; }
    fs::path libraryOf(const std::string& version) const {
        return applicationFolder() / version / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    }
    fs::path placeLibrary(const std::string& version, const fs::path& from) const {
        const fs::path to = libraryOf(version);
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
    const std::string calls = readAll(library.parent_path() / "calls.txt");
    const std::size_t folderAt = calls.find("folder="), folderEnd = calls.find('\n', folderAt);
    ASSERT_NE(folderEnd, std::string::npos) << calls;
    const std::string folder = calls.substr(folderAt + 7, folderEnd - folderAt - 7);
    EXPECT_TRUE(fs::equivalent(sys::u8path(folder), dataFolder)) << folder;
    EXPECT_EQ(calls.substr(0, folderAt) + calls.substr(folderEnd + 1), "check=1\ntype=0\noptions=null\nhandler=ok\n");
}

}  // namespace
}  // namespace orvex
