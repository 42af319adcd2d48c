#include "shell/webview2_runtime.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace orvex::webview2 {

namespace {

// The launcher is built for x86-64 only; the runtime keeps one library per architecture.
constexpr std::string_view kLibraryInVersionFolder = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::string joinWindowsPath(std::string folder, std::string_view relative) {
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder + "\\" + std::string(relative);
}

// The version folders that the updater's records name for one registration, most direct first.
std::vector<std::string> versionFolders(const RegistryReader& read, const RegistrationPlace& place,
                                        std::string_view version) {
    std::vector<std::string> folders;
    if (auto location = read(place.hive, place.clientKey, "location"); location && !location->empty())
        folders.push_back(joinWindowsPath(*location, version));
    if (auto folder = read(place.hive, place.clientStateKey, "EBWebView"); folder && !folder->empty())
        folders.push_back(*folder);
    return folders;
}

}  // namespace

std::string filesMissingMessage(std::string_view version) {
    return fmt::format(
        "the Microsoft Edge WebView2 Runtime {} is registered but its files are missing — reinstall it from "
        "Microsoft and start Orvex again",
        version);
}

bool isInstalledVersion(std::string_view pv) {
    int parts = 0;
    bool nonZero = false;
    std::size_t at = 0;
    while (true) {
        const std::size_t dot = pv.find('.', at);
        const std::string_view part = pv.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return false;
        nonZero = nonZero || value != 0;
        ++parts;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts == 4 && nonZero;
}

Result<Runtime> locateRuntime(const RegistryReader& read, const FileCheck& exists) {
    std::optional<std::string> registeredWithoutFiles;
    for (const RegistrationPlace& place : kRegistrationPlaces) {
        const std::optional<std::string> pv = read(place.hive, place.clientKey, "pv");
        if (!pv || !isInstalledVersion(*pv)) continue;
        for (const std::string& folder : versionFolders(read, place, *pv)) {
            std::string library = joinWindowsPath(folder, kLibraryInVersionFolder);
            if (exists(library)) return Runtime{*pv, std::move(library), place.hive};
        }
        if (!registeredWithoutFiles) registeredWithoutFiles = *pv;
    }
    if (registeredWithoutFiles) return fail(filesMissingMessage(*registeredWithoutFiles));
    return fail(std::string(kNotInstalledMessage));
}

}  // namespace orvex::webview2
