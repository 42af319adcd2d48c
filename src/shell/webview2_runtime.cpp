#include "shell/webview2_runtime.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace orvex::webview2 {

namespace {

// The launcher is built for x86-64 only; the runtime keeps one library per architecture.
constexpr std::string_view kLibraryInVersionFolder = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::string trimSeparators(std::string folder) {
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    return folder;
}

std::string joinWindowsPath(const std::string& folder, std::string_view relative) {
    return trimSeparators(folder) + "\\" + std::string(relative);
}

// Four dot-separated numbers, or nothing.
std::optional<std::array<unsigned long, 4>> parseVersion(std::string_view text) {
    std::array<unsigned long, 4> parts{};
    std::size_t count = 0, at = 0;
    while (true) {
        const std::size_t dot = text.find('.', at);
        const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || count == parts.size())
            return std::nullopt;
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (count != parts.size()) return std::nullopt;
    return parts;
}

// A "pv" of 0.0.0.0 is how the updater records a runtime it has removed.
bool isRemovedVersion(std::string_view pv) {
    const auto parts = parseVersion(pv);
    return parts && *parts == std::array<unsigned long, 4>{};
}

// The version a version folder is named after ("…\Application\131.0.2903.70"); empty when its
// name is no version.
std::string versionOfFolder(const std::string& folder) {
    const std::string trimmed = trimSeparators(folder);
    const std::size_t slash = trimmed.find_last_of("\\/");
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    return isInstalledVersion(name) ? name : std::string();
}

const ChannelInfo& infoOf(Channel channel) {
    for (const ChannelInfo& info : kChannels)
        if (info.channel == channel) return info;
    return kChannels[0];
}

std::string installedName(Channel channel, std::string_view version) {
    const std::string_view product = infoOf(channel).product;
    const std::string what =
        channel == Channel::Stable ? fmt::format("the {}", product) : fmt::format("the WebView2 runtime of {}", product);
    return version.empty() ? what : fmt::format("{} {}", what, version);
}

std::string filesMissing(Channel channel, std::string_view version) {
    return fmt::format("{} is registered but its files are missing — reinstall it from Microsoft and start Orvex again",
                       installedName(channel, version));
}

struct Candidate {
    std::string folder;   // the version folder
    std::string version;  // what it is known as
};

}  // namespace

std::vector<RegistrationPlace> registrationPlaces(std::string_view clientId) {
    const std::string id(clientId);
    return {
        {Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + id,
         "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\" + id},
        {Hive::LocalMachine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + id,
         "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + id},
        {Hive::CurrentUser, "Software\\Microsoft\\EdgeUpdate\\Clients\\" + id,
         "Software\\Microsoft\\EdgeUpdate\\ClientState\\" + id},
    };
}

std::string Runtime::name() const {
    if (fromFolder) return fmt::format("the WebView2 runtime in {}", folder);
    return installedName(channel, version);
}

std::string filesMissingMessage(std::string_view version) { return filesMissing(Channel::Stable, version); }

std::string folderWithoutRuntimeMessage(std::string_view folder) {
    return fmt::format("{} names {}, which holds no WebView2 runtime (no {}) — correct or remove it and start Orvex "
                       "again",
                       kBrowserFolderVariable, folder, kLibraryInVersionFolder);
}

bool isInstalledVersion(std::string_view pv) {
    const auto parts = parseVersion(pv);
    return parts && *parts != std::array<unsigned long, 4>{};
}

Result<Runtime> locateRuntime(const RegistryReader& read, const FileCheck& exists,
                              std::optional<std::string> browserFolder) {
    if (browserFolder && !browserFolder->empty()) {
        std::string library = joinWindowsPath(*browserFolder, kLibraryInVersionFolder);
        if (!exists(library)) return fail(folderWithoutRuntimeMessage(*browserFolder));
        Runtime runtime;
        runtime.version = versionOfFolder(*browserFolder);
        runtime.library = std::move(library);
        runtime.fromFolder = true;
        runtime.folder = std::move(*browserFolder);
        return runtime;
    }

    std::optional<std::string> registeredWithoutFiles;
    for (const ChannelInfo& channel : kChannels) {
        for (const RegistrationPlace& place : registrationPlaces(channel.clientId)) {
            const std::optional<std::string> pv = read(place.hive, place.clientKey, "pv");
            if (pv && isRemovedVersion(*pv)) continue;
            const bool registered = pv && isInstalledVersion(*pv);
            // The version folders the updater's records name, most direct first.
            std::vector<Candidate> candidates;
            if (auto location = read(place.hive, place.clientKey, "location");
                registered && location && !location->empty())
                candidates.push_back({joinWindowsPath(*location, *pv), *pv});
            if (auto folder = read(place.hive, place.clientStateKey, "EBWebView"); folder && !folder->empty())
                candidates.push_back({*folder, registered ? *pv : versionOfFolder(*folder)});
            for (const Candidate& candidate : candidates) {
                std::string library = joinWindowsPath(candidate.folder, kLibraryInVersionFolder);
                if (!exists(library)) continue;
                Runtime runtime;
                runtime.version = candidate.version;
                runtime.library = std::move(library);
                runtime.hive = place.hive;
                runtime.channel = channel.channel;
                return runtime;
            }
            if (registered && !registeredWithoutFiles) registeredWithoutFiles = filesMissing(channel.channel, *pv);
        }
    }
    if (registeredWithoutFiles) return fail(*registeredWithoutFiles);
    return fail(std::string(kNotInstalledMessage));
}

}  // namespace orvex::webview2
