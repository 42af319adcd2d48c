// Finding the WebView2 Runtime from what the registry and the disk say, with both faked: the
// places of the documented detection, the updater's two records of the folder, and what happens
// when they disagree with the disk.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "shell/webview2_runtime.h"

namespace orvex::webview2 {
namespace {

constexpr const char* kMachine32 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kMachine32State =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kMachineNative = "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kUser = "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kUserState = "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

constexpr const char* kMachineApp = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
constexpr const char* kUserApp = "C:\\Users\\p\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

struct Value {
    Hive hive;
    std::string key, name, data;
};

struct Case {
    const char* name;
    std::vector<Value> registry;
    std::set<std::string> files;
    // Either the library found, or the error's text.
    std::string library;
    Hive hive = Hive::LocalMachine;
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
        [&](const std::string& path) { return c.files.contains(path); });
}

TEST(WebView2RuntimeTest, FindsTheRegisteredRuntimeOrSaysWhyNot) {
    const std::string machine120 = std::string(kMachineApp) + "\\120.0.2210.91";
    const std::string user131 = std::string(kUserApp) + "\\131.0.2903.70";
    const std::string notInstalled(kNotInstalledMessage);
    const Case cases[] = {
        {"nothing registered", {}, {}, "", Hive::LocalMachine, notInstalled},
        {"machine-wide, by its location",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"}, {Hive::LocalMachine, kMachine32, "location", kMachineApp}},
         {dll(machine120)},
         dll(machine120),
         Hive::LocalMachine,
         ""},
        {"a location with a trailing backslash",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"},
          {Hive::LocalMachine, kMachine32, "location", std::string(kMachineApp) + "\\"}},
         {dll(machine120)},
         dll(machine120),
         Hive::LocalMachine,
         ""},
        {"machine-wide, by the ClientState folder only",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"}, {Hive::LocalMachine, kMachine32State, "EBWebView", machine120}},
         {dll(machine120)},
         dll(machine120),
         Hive::LocalMachine,
         ""},
        {"the native key of 32-bit Windows",
         {{Hive::LocalMachine, kMachineNative, "pv", "120.0.2210.91"},
          {Hive::LocalMachine, kMachineNative, "location", kMachineApp}},
         {dll(machine120)},
         dll(machine120),
         Hive::LocalMachine,
         ""},
        {"per-user only",
         {{Hive::CurrentUser, kUser, "pv", "131.0.2903.70"}, {Hive::CurrentUser, kUser, "location", kUserApp}},
         {dll(user131)},
         dll(user131),
         Hive::CurrentUser,
         ""},
        {"machine-wide wins over per-user",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"},
          {Hive::LocalMachine, kMachine32, "location", kMachineApp},
          {Hive::CurrentUser, kUser, "pv", "131.0.2903.70"},
          {Hive::CurrentUser, kUser, "location", kUserApp}},
         {dll(machine120), dll(user131)},
         dll(machine120),
         Hive::LocalMachine,
         ""},
        // Seen after a per-user install on a machine that had the runtime machine-wide before.
        {"machine-wide 0.0.0.0 beside a per-user runtime",
         {{Hive::LocalMachine, kMachine32, "pv", "0.0.0.0"},
          {Hive::LocalMachine, kMachine32, "location", kMachineApp},
          {Hive::CurrentUser, kUser, "pv", "131.0.2903.70"},
          {Hive::CurrentUser, kUser, "location", kUserApp}},
         {dll(std::string(kMachineApp) + "\\0.0.0.0"), dll(user131)},
         dll(user131),
         Hive::CurrentUser,
         ""},
        {"machine-wide files gone, per-user complete",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"},
          {Hive::LocalMachine, kMachine32, "location", kMachineApp},
          {Hive::CurrentUser, kUser, "pv", "131.0.2903.70"},
          {Hive::CurrentUser, kUserState, "EBWebView", user131}},
         {dll(user131)},
         dll(user131),
         Hive::CurrentUser,
         ""},
        {"the location's folder lacks the library, the ClientState one has it",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"},
          {Hive::LocalMachine, kMachine32, "location", "D:\\Elsewhere"},
          {Hive::LocalMachine, kMachine32State, "EBWebView", machine120}},
         {dll(machine120)},
         dll(machine120),
         Hive::LocalMachine,
         ""},
        {"registered, files missing",
         {{Hive::LocalMachine, kMachine32, "pv", "120.0.2210.91"}, {Hive::LocalMachine, kMachine32, "location", kMachineApp}},
         {},
         "",
         Hive::LocalMachine,
         filesMissingMessage("120.0.2210.91")},
        {"registered with no folder at all",
         {{Hive::CurrentUser, kUser, "pv", "131.0.2903.70"}},
         {},
         "",
         Hive::LocalMachine,
         filesMissingMessage("131.0.2903.70")},
        {"an empty version", {{Hive::CurrentUser, kUser, "pv", ""}, {Hive::CurrentUser, kUser, "location", kUserApp}}, {}, "",
         Hive::LocalMachine, notInstalled},
        {"version 0.0.0.0 only",
         {{Hive::LocalMachine, kMachine32, "pv", "0.0.0.0"}, {Hive::LocalMachine, kMachine32, "location", kMachineApp}},
         {dll(std::string(kMachineApp) + "\\0.0.0.0")},
         "",
         Hive::LocalMachine,
         notInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = locate(c);
        if (c.error.empty()) {
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(found->library, c.library);
            EXPECT_EQ(found->hive, c.hive);
        } else {
            ASSERT_FALSE(found) << found->library;
            EXPECT_EQ(found.error().message(), c.error);
        }
    }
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
