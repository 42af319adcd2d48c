// Finding the installed Microsoft Edge WebView2 Runtime (the "Evergreen" runtime that Windows 11
// ships and Edge's updater keeps current) without the SDK's loader, WebView2Loader.dll, which the
// launcher cannot ship because it cannot be fetched on the machines that build it.
//
// Detection is the documented one: the value "pv" (REG_SZ) of the runtime's EdgeUpdate client key,
// machine-wide (the 32-bit registry view of 64-bit Windows, then the native one of 32-bit Windows)
// and per-user; a version greater than 0.0.0.0 means installed. The runtime's folder comes from the
// same updater's records: "location" (the Application folder) beside "pv", or the "EBWebView"
// value of the matching ClientState key (the version folder itself). The library that creates the
// environment is <version folder>\EBWebView\x64\EmbeddedBrowserWebView.dll; the SDK's loader does
// nothing but find that library and call its export CreateWebViewEnvironmentWithOptionsInternal
// (see webview2.h), which is what the shell does too. That export is the runtime's side of the
// loader and not part of the documented API: it is the one thing here taken from how the loader is
// known to work rather than from the reference, and the first thing to check if a future runtime
// refuses to start.
//
// The decision is a function of what the registry and the file system say, so it is tested with
// fakes of both; the Windows half reads the real ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::webview2 {

enum class Hive { LocalMachine, CurrentUser };

// A string value (REG_SZ, or REG_EXPAND_SZ expanded) of HKLM/HKCU\<key>, in UTF-8; nullopt when
// the key or the value is missing or holds no text. Keys are read in the 64-bit view, so the
// WOW6432Node paths below name the 32-bit one explicitly.
using RegistryReader = std::function<std::optional<std::string>(Hive, std::string_view key, std::string_view name)>;
// Whether a regular file exists at a Windows path (UTF-8).
using FileCheck = std::function<bool(const std::string& path)>;

// The runtime's client id in EdgeUpdate.
inline constexpr std::string_view kRuntimeClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct RegistrationPlace {
    Hive hive;
    std::string_view clientKey;       // holds "pv" and "location"
    std::string_view clientStateKey;  // holds "EBWebView"
};

// The documented places, in the order they are consulted: machine-wide first, as the loader does.
inline constexpr RegistrationPlace kRegistrationPlaces[] = {
    {Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
     "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {Hive::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
     "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {Hive::CurrentUser, "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
     "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
};

struct Runtime {
    std::string version;  // "pv", e.g. "131.0.2903.70"
    std::string library;  // …\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll
    Hive hive = Hive::LocalMachine;
};

// The texts a player sees after "Window shell error: ".
inline constexpr std::string_view kNotInstalledMessage =
    "the Microsoft Edge WebView2 Runtime is not installed — install it from Microsoft and start Orvex again";
std::string filesMissingMessage(std::string_view version);

// Whether "pv" names an installed runtime: four dot-separated numbers, not all zero.
bool isInstalledVersion(std::string_view pv);

// The first documented place that names an installed runtime whose library is on disk. A place
// whose library is missing is passed over (a per-user runtime may remain after a machine-wide one
// was removed, and the other way round); when none is usable the error says why.
Result<Runtime> locateRuntime(const RegistryReader& read, const FileCheck& exists);

// locateRuntime on this machine's registry and disk. Windows only.
Result<Runtime> findInstalledRuntime();

}  // namespace orvex::webview2
