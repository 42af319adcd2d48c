// Finding the Microsoft Edge WebView2 Runtime (the "Evergreen" runtime that Windows 11 ships and
// Edge's updater keeps current) without the SDK's loader, WebView2Loader.dll, which the launcher
// cannot ship because it cannot be fetched on the machines that build it. The look-up follows that
// loader's documented behaviour:
//
// - WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, when set, names the runtime's folder (a fixed-version
//   runtime, or a copy of an installed version folder): that runtime is used and nothing else is
//   looked up. A folder without the runtime's library is an error, not a reason to look elsewhere.
// - Otherwise the installed runtimes, most stable first: the WebView2 Runtime, then the runtime that
//   each preview channel of Microsoft Edge carries (Beta, Dev, Canary). Each is registered with
//   EdgeUpdate under its client id, machine-wide (the 32-bit registry view of 64-bit Windows, then
//   the native one of 32-bit Windows) and per-user. The value "pv" (REG_SZ) of the client key is
//   the version; "location" beside it is the Application folder, and the "EBWebView" value of the
//   matching ClientState key is the version folder itself. A version folder named by "EBWebView"
//   whose files are there is used even without "pv"; a "pv" of 0.0.0.0 means the runtime was
//   removed, and its records are passed over.
//
// The library that creates the environment is <version folder>\EBWebView\x64\EmbeddedBrowserWebView.dll;
// the SDK's loader does nothing but find that library and call its export
// CreateWebViewEnvironmentWithOptionsInternal (see webview2.h), which is what the shell does too.
// That export is the runtime's side of the loader and not part of the documented API: it is the
// one thing here taken from how the loader is known to work rather than from the reference, and
// the first thing to check if a future runtime refuses to start.
//
// The decision is a function of what the environment, the registry and the file system say, so it
// is tested with fakes of all three; the Windows half reads the real ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex::webview2 {

enum class Hive { LocalMachine, CurrentUser };

// A string value (REG_SZ, or REG_EXPAND_SZ expanded) of HKLM/HKCU\<key>, in UTF-8; nullopt when
// the key or the value is missing or holds no text. Keys are read in the 64-bit view, so the
// WOW6432Node paths below name the 32-bit one explicitly.
using RegistryReader = std::function<std::optional<std::string>(Hive, std::string_view key, std::string_view name)>;
// Whether a regular file exists at a Windows path (UTF-8).
using FileCheck = std::function<bool(const std::string& path)>;

// The release channels whose runtime the window can use, most stable first: the order of the look-up.
enum class Channel { Stable, Beta, Dev, Canary };

struct ChannelInfo {
    Channel channel;
    std::string_view clientId;  // EdgeUpdate's client id
    std::string_view product;   // what a player knows it as
};

inline constexpr ChannelInfo kChannels[] = {
    {Channel::Stable, "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "Microsoft Edge WebView2 Runtime"},
    {Channel::Beta, "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}", "Microsoft Edge Beta"},
    {Channel::Dev, "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", "Microsoft Edge Dev"},
    {Channel::Canary, "{65C35B14-6C1D-4122-AC46-7148CC9D6497}", "Microsoft Edge Canary"},
};

// The WebView2 Runtime's client id in EdgeUpdate.
inline constexpr std::string_view kRuntimeClientId = kChannels[0].clientId;

// The environment variables of Microsoft's loader that the launcher honours.
inline constexpr const char* kBrowserFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr const char* kUserDataFolderVariable = "WEBVIEW2_USER_DATA_FOLDER";

struct RegistrationPlace {
    Hive hive;
    std::string clientKey;       // holds "pv" and "location"
    std::string clientStateKey;  // holds "EBWebView"
};

// The documented places of one channel's registration, in the order they are consulted:
// machine-wide first, as the loader does.
std::vector<RegistrationPlace> registrationPlaces(std::string_view clientId);

struct Runtime {
    std::string version;  // "pv" or the version folder's name, e.g. "131.0.2903.70"; empty when unknown
    std::string library;  // …\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll
    Hive hive = Hive::LocalMachine;
    Channel channel = Channel::Stable;
    // Named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER rather than found installed: the runtime is
    // started as a fixed-version one, and hive and channel mean nothing.
    bool fromFolder = false;
    std::string folder;  // that folder, when fromFolder

    // How messages name it: "the Microsoft Edge WebView2 Runtime 131.0.2903.70", "the WebView2
    // runtime of Microsoft Edge Beta 132.0.2957.26", "the WebView2 runtime in D:\WebView2".
    std::string name() const;
};

// The texts a player sees after "Window shell error: ".
inline constexpr std::string_view kNotInstalledMessage =
    "the Microsoft Edge WebView2 Runtime is not installed — install it from Microsoft and start Orvex again";
std::string filesMissingMessage(std::string_view version);
std::string folderWithoutRuntimeMessage(std::string_view folder);

// Whether "pv" names an installed runtime: four dot-separated numbers, not all zero.
bool isInstalledVersion(std::string_view pv);

// The runtime to start. With `browserFolder` (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, when set and
// not empty) that folder's runtime or an error. Otherwise the first channel, and in it the first
// documented place, that names a runtime whose library is on disk. A place whose library is
// missing is passed over (a per-user runtime may remain after a machine-wide one was removed, and
// the other way round); when none is usable the error says why, naming the most stable runtime
// that is registered without its files.
Result<Runtime> locateRuntime(const RegistryReader& read, const FileCheck& exists,
                              std::optional<std::string> browserFolder = std::nullopt);

// locateRuntime on this machine's environment, registry and disk. Windows only.
Result<Runtime> findInstalledRuntime();

}  // namespace orvex::webview2
