#include "app/config.h"

#include "base/jsondoc.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

json::Value profileJson(const Profile& p) {
    json::Value o = json::Value::object();
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) o[key] = v;
    };
    put("display_name", p.DisplayName);
    put("discord_handle", p.DiscordHandle);
    put("discord_id", p.DiscordID);
    put("avatar_seed", p.AvatarSeed);
    put("signed_in_at", p.SignedInAt);
    return o;
}

Result<void> decodeProfileValue(const json::Value& v, std::string_view path, Profile& p) {
    return json::decodeObject(v, path,
                              {json::text("display_name", p.DisplayName), json::text("discord_handle", p.DiscordHandle),
                               json::text("discord_id", p.DiscordID), json::text("avatar_seed", p.AvatarSeed),
                               json::text("signed_in_at", p.SignedInAt)});
}

}  // namespace

std::string encodeProfile(const Profile& profile, int indent) { return json::write(profileJson(profile), indent); }

std::string encodeConfig(const Config& c) {
    json::Value o = json::Value::object();
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) o[key] = v;
    };
    put("channel", c.Channel);
    put("install_path", c.InstallPath);
    put("last_server_url", c.LastServerURL);
    put("last_player", c.LastPlayer);
    o["profile"] = profileJson(c.profile);
    return json::write(o, 2);
}

Result<Config> decodeConfig(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Config c;
    std::optional<Profile> profile;
    TRY(json::decodeObject(v, "config",
                           {json::text("channel", c.Channel), json::text("install_path", c.InstallPath),
                            json::text("last_server_url", c.LastServerURL), json::text("last_player", c.LastPlayer),
                            json::object<Profile>("profile", profile, decodeProfileValue)}));
    if (profile) c.profile = *profile;
    return c;
}

Result<Profile> decodeProfile(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Profile p;
    TRY(decodeProfileValue(v, "profile", p));
    return p;
}

Result<Config> loadConfig(const fs::path& path) {
    auto text = sys::readFile(path);
    if (!text) {
        if (text.error().isNotFound()) return Config{};
        return std::unexpected(text.error());
    }
    return decodeConfig(*text);
}

Result<void> saveConfig(const fs::path& path, const Config& config) {
    return sys::writeFileReplacing(path, encodeConfig(config), 0600);
}

}  // namespace orvex
