// The settings file and the profile inside it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsondoc.h"

namespace orvex {

struct Profile {
    std::string DisplayName;
    std::string DiscordHandle;
    std::string DiscordID;
    std::string AvatarSeed;
    std::string SignedInAt;

    bool SignedIn() const { return !DisplayName.empty() || !DiscordID.empty(); }
    bool operator==(const Profile&) const = default;
};

// A server the player pinned or played, by its address; the name is kept so that a server the
// published list no longer holds can still be shown by it.
struct SavedServer {
    std::string Address;
    std::string Name;
    std::string PlayedAt{};  // recent servers only: RFC 3339, when the session started

    bool operator==(const SavedServer&) const = default;
};

// What the server browser hides; empty texts and lists, and false, hide nothing.
struct ServerFilters {
    std::string Region;
    bool HideFull = false;
    bool HideEmpty = false;
    std::vector<std::string> Tags{};  // a server shows when it carries every one of them

    bool empty() const { return Region.empty() && !HideFull && !HideEmpty && Tags.empty(); }
    bool operator==(const ServerFilters&) const = default;
};

// How many recent servers are kept, newest first.
inline constexpr std::size_t recentServersKept = 10;

struct Config {
    std::string Channel;
    std::string InstallPath;
    std::string LastServerURL;
    std::string LastPlayer;
    Profile profile;
    // The server browser's memory. Written after "profile", each only when it holds something,
    // so a file without them reads and writes exactly as before; an older launcher ignores them.
    std::vector<SavedServer> Favourites{};
    std::vector<SavedServer> Recent{};
    ServerFilters Filters{};

    bool operator==(const Config&) const = default;
};

// A missing file gives an empty record; anything else that fails is returned.
Result<Config> loadConfig(const std::filesystem::path& path);
// Writes the whole record through "<path>.tmp" and a rename; 0600.
Result<void> saveConfig(const std::filesystem::path& path, const Config& config);

// The settings file's bytes, and the profile alone as the page receives it.
std::string encodeConfig(const Config& config);
std::string encodeProfile(const Profile& profile, int indent);
Result<Config> decodeConfig(std::string_view text);
Result<Profile> decodeProfile(std::string_view text);
// The server filters as the page sends and receives them, with the settings file's rules.
json::Value serverFiltersJson(const ServerFilters& filters);
Result<ServerFilters> decodeServerFilters(const json::Value& v);
json::Value savedServersJson(const std::vector<SavedServer>& list);

}  // namespace orvex
