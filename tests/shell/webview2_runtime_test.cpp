// Finding the WebView2 Runtime from what the environment, the registry and the disk say, with all
// three faked: the folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, the places of the documented
// detection for each release channel, the updater's two records of the folder, and what happens
// when they disagree with the disk.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "shell/webview2_runtime.h"

namespace orvex::webview2 {
namespace {

constexpr const char* kStableId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kBetaId = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr const char* kDevId = "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
constexpr const char* kCanaryId = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

// The keys as Microsoft's distribution guide spells them, for one client id.
std::string machine32(const char* id) { return std::string("SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + id; }
std::string machine32State(const char* id) {
    return std::string("SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\") + id;
}
std::string machineNative(const char* id) { return std::string("SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + id; }
std::string user(const char* id) { return std::string("Software\\Microsoft\\EdgeUpdate\\Clients\\") + id; }
std::string userState(const char* id) { return std::string("Software\\Microsoft\\EdgeUpdate\\ClientState\\") + id; }

constexpr const char* kMachineApp = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
constexpr const char* kUserApp = "C:\\Users\\p\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
constexpr const char* kBetaApp = "C:\\Program Files (x86)\\Microsoft\\Edge Beta\\Application";
constexpr const char* kCanaryApp = "C:\\Users\\p\\AppData\\Local\\Microsoft\\Edge SxS\\Application";
constexpr const char* kFixed = "D:\\Runtimes\\Microsoft.WebView2.FixedVersionRuntime.128.0.2739.42.x64";

struct Value {
    Hive hive;
    std::string key, name, data;
};

struct Case {
    const char* name;
    std::vector<Value> registry;
    std::set<std::string> files;
    std::optional<std::string> browserFolder;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
    // Either the library found and how messages name its runtime, or the error's text.
    std::string library;
    std::string runtimeName;
    std::string error;
};

std::string dll(const std::string& versionFolder) {
    return versionFolder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

Result<Runtime> locate(const Case& c) {
    std::map<std::tuple<Hive, std::string, std::string>, std::string> values;
    for (const Value& v : c.registry) values[{v.hive, v.key, v.name}] = v.data;
    return locateRuntime(
        [&](Hive hive, std::string_view key, std::string_view name) -> std::optional<std::string> {
            const auto it = values.find({hive, std::string(key), std::string(name)});
            if (it == values.end()) return std::nullopt;
            return it->second;
        },
        [&](const std::string& path) { return c.files.contains(path); }, c.browserFolder);
}

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto found = locate(c);
    if (c.error.empty()) {
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(found->library, c.library);
        EXPECT_EQ(found->name(), c.runtimeName);
    } else {
        ASSERT_FALSE(found) << found->library;
        EXPECT_EQ(found.error().message(), c.error);
    }
}

constexpr Hive HKLM = Hive::LocalMachine;
constexpr Hive HKCU = Hive::CurrentUser;

TEST(WebView2RuntimeTest, FindsTheRegisteredRuntimeOrSaysWhyNot) {
    const std::string machine120 = std::string(kMachineApp) + "\\120.0.2210.91";
    const std::string user131 = std::string(kUserApp) + "\\131.0.2903.70";
    const std::string stable120 = "the Microsoft Edge WebView2 Runtime 120.0.2210.91";
    const std::string stable131 = "the Microsoft Edge WebView2 Runtime 131.0.2903.70";
    const std::string notInstalled(kNotInstalledMessage);
    const Case cases[] = {
        {"nothing registered", {}, {}, {}, "", "", notInstalled},
        {"machine-wide, by its location",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"}, {HKLM, machine32(kStableId), "location", kMachineApp}},
         {dll(machine120)}, {}, dll(machine120), stable120, ""},
        {"a location with a trailing backslash",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"},
          {HKLM, machine32(kStableId), "location", std::string(kMachineApp) + "\\"}},
         {dll(machine120)}, {}, dll(machine120), stable120, ""},
        {"machine-wide, by the ClientState folder only",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"}, {HKLM, machine32State(kStableId), "EBWebView", machine120}},
         {dll(machine120)}, {}, dll(machine120), stable120, ""},
        {"the native key of 32-bit Windows",
         {{HKLM, machineNative(kStableId), "pv", "120.0.2210.91"}, {HKLM, machineNative(kStableId), "location", kMachineApp}},
         {dll(machine120)}, {}, dll(machine120), stable120, ""},
        {"per-user only",
         {{HKCU, user(kStableId), "pv", "131.0.2903.70"}, {HKCU, user(kStableId), "location", kUserApp}},
         {dll(user131)}, {}, dll(user131), stable131, ""},
        {"machine-wide wins over per-user",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"},
          {HKLM, machine32(kStableId), "location", kMachineApp},
          {HKCU, user(kStableId), "pv", "131.0.2903.70"},
          {HKCU, user(kStableId), "location", kUserApp}},
         {dll(machine120), dll(user131)}, {}, dll(machine120), stable120, ""},
        // Seen after a per-user install on a machine that had the runtime machine-wide before.
        {"machine-wide 0.0.0.0 beside a per-user runtime",
         {{HKLM, machine32(kStableId), "pv", "0.0.0.0"},
          {HKLM, machine32(kStableId), "location", kMachineApp},
          {HKCU, user(kStableId), "pv", "131.0.2903.70"},
          {HKCU, user(kStableId), "location", kUserApp}},
         {dll(std::string(kMachineApp) + "\\0.0.0.0"), dll(user131)}, {}, dll(user131), stable131, ""},
        {"machine-wide files gone, per-user complete",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"},
          {HKLM, machine32(kStableId), "location", kMachineApp},
          {HKCU, user(kStableId), "pv", "131.0.2903.70"},
          {HKCU, userState(kStableId), "EBWebView", user131}},
         {dll(user131)}, {}, dll(user131), stable131, ""},
        {"the location's folder lacks the library, the ClientState one has it",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"},
          {HKLM, machine32(kStableId), "location", "D:\\Elsewhere"},
          {HKLM, machine32State(kStableId), "EBWebView", machine120}},
         {dll(machine120)}, {}, dll(machine120), stable120, ""},
        {"registered, files missing",
         {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"}, {HKLM, machine32(kStableId), "location", kMachineApp}},
         {}, {}, "", "", filesMissingMessage("120.0.2210.91")},
        {"registered with no folder at all", {{HKCU, user(kStableId), "pv", "131.0.2903.70"}}, {}, {}, "", "",
         filesMissingMessage("131.0.2903.70")},
        {"an empty version",
         {{HKCU, user(kStableId), "pv", ""}, {HKCU, user(kStableId), "location", kUserApp}}, {}, {}, "", "", notInstalled},
        {"version 0.0.0.0 only",
         {{HKLM, machine32(kStableId), "pv", "0.0.0.0"}, {HKLM, machine32(kStableId), "location", kMachineApp}},
         {dll(std::string(kMachineApp) + "\\0.0.0.0")}, {}, "", "", notInstalled},
    };
    for (const Case& c : cases) check(c);
}

// What Microsoft's loader does beyond the first detection: the ClientState folder without "pv",
// the preview channels of Edge when no WebView2 Runtime is there, and a folder named in the
// environment before anything installed.
TEST(WebView2RuntimeTest, LooksUpLikeMicrosoftsLoader) {
    const std::string machine120 = std::string(kMachineApp) + "\\120.0.2210.91";
    const std::string user131 = std::string(kUserApp) + "\\131.0.2903.70";
    const std::string beta132 = std::string(kBetaApp) + "\\132.0.2957.26";
    const std::string canary134 = std::string(kCanaryApp) + "\\134.0.3075.0";
    const std::string dev133 = "C:\\Program Files (x86)\\Microsoft\\Edge Dev\\Application\\133.0.3014.3";
    const std::vector<Value> stableMachine = {{HKLM, machine32(kStableId), "pv", "120.0.2210.91"},
                                              {HKLM, machine32(kStableId), "location", kMachineApp}};
    const std::vector<Value> betaMachine = {{HKLM, machine32(kBetaId), "pv", "132.0.2957.26"},
                                            {HKLM, machine32(kBetaId), "location", kBetaApp}};
    const std::vector<Value> canaryUser = {{HKCU, user(kCanaryId), "pv", "134.0.3075.0"},
                                           {HKCU, user(kCanaryId), "location", kCanaryApp}};
    const auto plus = [](std::vector<Value> a, const std::vector<Value>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string stable120 = "the Microsoft Edge WebView2 Runtime 120.0.2210.91";
    const std::string beta = "the WebView2 runtime of Microsoft Edge Beta 132.0.2957.26";
    const std::string canary = "the WebView2 runtime of Microsoft Edge Canary 134.0.3075.0";
    const Case cases[] = {
        // No "pv" beside the folder.
        {"per-user, the ClientState folder without a version",
         {{HKCU, userState(kStableId), "EBWebView", user131}}, {dll(user131)}, {}, dll(user131),
         "the Microsoft Edge WebView2 Runtime 131.0.2903.70", ""},
        {"the ClientState folder without a version, named otherwise",
         {{HKLM, machine32State(kStableId), "EBWebView", "E:\\EdgeWebView\\current"}},
         {dll("E:\\EdgeWebView\\current")}, {}, dll("E:\\EdgeWebView\\current"), "the Microsoft Edge WebView2 Runtime",
         ""},
        {"the ClientState folder without a version and without its files",
         {{HKCU, userState(kStableId), "EBWebView", user131}}, {}, {}, "", "", std::string(kNotInstalledMessage)},
        {"a version of 0.0.0.0 beside the ClientState folder: removed",
         {{HKCU, user(kStableId), "pv", "0.0.0.0"}, {HKCU, userState(kStableId), "EBWebView", user131}},
         {dll(user131)}, {}, "", "", std::string(kNotInstalledMessage)},
        // Preview channels, most stable first, and only after the WebView2 Runtime.
        {"Edge Beta only", betaMachine, {dll(beta132)}, {}, dll(beta132), beta, ""},
        {"the WebView2 Runtime before Edge Beta", plus(stableMachine, betaMachine), {dll(machine120), dll(beta132)}, {},
         dll(machine120), stable120, ""},
        {"the WebView2 Runtime's files gone: Edge Beta", plus(stableMachine, betaMachine), {dll(beta132)}, {},
         dll(beta132), beta, ""},
        {"a per-user WebView2 Runtime before a machine-wide Edge Beta",
         plus({{HKCU, user(kStableId), "pv", "131.0.2903.70"}, {HKCU, user(kStableId), "location", kUserApp}},
              betaMachine),
         {dll(user131), dll(beta132)}, {}, dll(user131), "the Microsoft Edge WebView2 Runtime 131.0.2903.70", ""},
        {"Edge Dev before Edge Canary",
         plus({{HKLM, machine32State(kDevId), "EBWebView", dev133}, {HKLM, machine32(kDevId), "pv", "133.0.3014.3"}},
              canaryUser),
         {dll(dev133), dll(canary134)}, {}, dll(dev133), "the WebView2 runtime of Microsoft Edge Dev 133.0.3014.3", ""},
        {"Edge Canary, per-user", canaryUser, {dll(canary134)}, {}, dll(canary134), canary, ""},
        {"Edge Beta registered without its files",
         betaMachine, {}, {}, "", "",
         "the WebView2 runtime of Microsoft Edge Beta 132.0.2957.26 is registered but its files are missing — "
         "reinstall it from Microsoft and start Orvex again"},
        {"the WebView2 Runtime without its files is named before Edge Canary without its",
         plus(stableMachine, canaryUser), {}, {}, "", "", filesMissingMessage("120.0.2210.91")},
        // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER.
        {"the named folder before an installed runtime", stableMachine, {dll(machine120), dll(kFixed)}, kFixed,
         dll(kFixed), std::string("the WebView2 runtime in ") + kFixed, ""},
        {"the named folder with a trailing backslash", {}, {dll(kFixed)}, std::string(kFixed) + "\\", dll(kFixed),
         std::string("the WebView2 runtime in ") + kFixed + "\\", ""},
        {"the named folder holds no runtime: no other is looked for", stableMachine, {dll(machine120)}, kFixed, "", "",
         folderWithoutRuntimeMessage(kFixed)},
        {"an empty variable counts as none", stableMachine, {dll(machine120)}, std::string(), dll(machine120),
         stable120, ""},
    };
    for (const Case& c : cases) check(c);
}

TEST(WebView2RuntimeTest, TheNamedFolderIsAFixedVersionRuntimeOfTheFoldersVersion) {
    const std::string copied = "D:\\Copies\\131.0.2903.70";
    const auto found = locateRuntime([](Hive, std::string_view, std::string_view) { return std::nullopt; },
                                     [&](const std::string& path) { return path == dll(copied); }, copied);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->fromFolder);
    EXPECT_EQ(found->folder, copied);
    EXPECT_EQ(found->version, "131.0.2903.70");
    EXPECT_EQ(folderWithoutRuntimeMessage("D:\\Nothing"),
              "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names D:\\Nothing, which holds no WebView2 runtime (no "
              "EBWebView\\x64\\EmbeddedBrowserWebView.dll) — correct or remove it and start Orvex again");
}

TEST(WebView2RuntimeTest, OnlyFourNumbersNotAllZeroAreAnInstalledVersion) {
    const std::pair<const char*, bool> cases[] = {
        {"131.0.2903.70", true}, {"0.0.0.1", true},   {"0.0.0.0", false}, {"", false},
        {"131.0.2903", false},   {"1.2.3.4.5", false}, {"131.0..70", false}, {"131.0.2903.70 ", false},
        {"a.b.c.d", false},      {"-1.0.0.0", false},
    };
    for (const auto& [pv, want] : cases) EXPECT_EQ(isInstalledVersion(pv), want) << '"' << pv << '"';
}

}  // namespace
}  // namespace orvex::webview2
