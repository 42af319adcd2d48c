// The settings file and the profile inside it.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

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

struct Config {
    std::string Channel;
    std::string InstallPath;
    std::string LastServerURL;
    std::string LastPlayer;
    Profile profile;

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

}  // namespace orvex
