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

Result<void> decodeSavedServer(const json::Value& v, std::string_view path, SavedServer& s) {
    return json::decodeObject(v, path,
                              {json::text("address", s.Address), json::text("name", s.Name),
                               json::text("played_at", s.PlayedAt)});
}

Result<void> decodeFiltersValue(const json::Value& v, std::string_view path, ServerFilters& f) {
    std::optional<std::vector<std::string>> tags;
    TRY(json::decodeObject(v, path,
                           {json::text("region", f.Region), json::boolean("hide_full", f.HideFull),
                            json::boolean("hide_empty", f.HideEmpty), json::textList("tags", tags)}));
    if (tags) f.Tags = std::move(*tags);
    return {};
}

}  // namespace

json::Value savedServersJson(const std::vector<SavedServer>& list) {
    json::Value a = json::Value::array();
    for (const SavedServer& s : list) {
        json::Value o = json::Value::object();
        o["address"] = s.Address;
        if (!s.Name.empty()) o["name"] = s.Name;
        if (!s.PlayedAt.empty()) o["played_at"] = s.PlayedAt;
        a.push_back(std::move(o));
    }
    return a;
}

json::Value serverFiltersJson(const ServerFilters& f) {
    json::Value o = json::Value::object();
    o["region"] = f.Region;
    o["hide_full"] = f.HideFull;
    o["hide_empty"] = f.HideEmpty;
    o["tags"] = f.Tags;
    return o;
}

Result<ServerFilters> decodeServerFilters(const json::Value& v) {
    ServerFilters f;
    TRY(decodeFiltersValue(v, "filters", f));
    return f;
}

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
    if (!c.Favourites.empty()) o["favourite_servers"] = savedServersJson(c.Favourites);
    if (!c.Recent.empty()) o["recent_servers"] = savedServersJson(c.Recent);
    if (!c.Filters.empty()) o["server_filters"] = serverFiltersJson(c.Filters);
    return json::write(o, 2);
}

Result<Config> decodeConfig(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Config c;
    std::optional<Profile> profile;
    std::optional<ServerFilters> filters;
    TRY(json::decodeObject(v, "config",
                           {json::text("channel", c.Channel), json::text("install_path", c.InstallPath),
                            json::text("last_server_url", c.LastServerURL), json::text("last_player", c.LastPlayer),
                            json::object<Profile>("profile", profile, decodeProfileValue),
                            json::objectList<SavedServer>("favourite_servers", c.Favourites, decodeSavedServer),
                            json::objectList<SavedServer>("recent_servers", c.Recent, decodeSavedServer),
                            json::object<ServerFilters>("server_filters", filters, decodeFiltersValue)}));
    if (profile) c.profile = *profile;
    if (filters) c.Filters = std::move(*filters);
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
