#include "app/config.h"

#include "base/jsondoc.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Empty texts are left out of the file.
const json::Table<Profile> profileTable{
    json::text("display_name", &Profile::DisplayName, json::Empty::omit),
    json::text("discord_handle", &Profile::DiscordHandle, json::Empty::omit),
    json::text("discord_id", &Profile::DiscordID, json::Empty::omit),
    json::text("avatar_seed", &Profile::AvatarSeed, json::Empty::omit),
    json::text("signed_in_at", &Profile::SignedInAt, json::Empty::omit),
};

// A favourite or a recent server: its address always, its name and time when known.
const json::Table<SavedServer> savedServerTable{
    json::text("address", &SavedServer::Address),
    json::text("name", &SavedServer::Name, json::Empty::omit),
    json::text("played_at", &SavedServer::PlayedAt, json::Empty::omit),
};

const json::Table<ServerFilters> filtersTable{
    json::text("region", &ServerFilters::Region),
    json::boolean("hide_full", &ServerFilters::HideFull),
    json::boolean("hide_empty", &ServerFilters::HideEmpty),
    json::textList("tags", &ServerFilters::Tags),
};

// The server browser's keys come after the profile and only when they hold something, so a
// file of a player who never used them keeps its exact bytes.
const json::Table<Config> configTable{
    json::text("channel", &Config::Channel, json::Empty::omit),
    json::text("install_path", &Config::InstallPath, json::Empty::omit),
    json::text("last_server_url", &Config::LastServerURL, json::Empty::omit),
    json::text("last_player", &Config::LastPlayer, json::Empty::omit),
    json::object("profile", &Config::profile, profileTable),
    json::objectList("favourite_servers", &Config::Favourites, savedServerTable, json::Empty::omit),
    json::objectList("recent_servers", &Config::Recent, savedServerTable, json::Empty::omit),
    json::object("server_filters", &Config::Filters, filtersTable, json::Empty::omit),
};

}  // namespace

json::Value savedServersJson(const std::vector<SavedServer>& list) {
    json::Value a = json::Value::array();
    for (const SavedServer& s : list) a.push_back(json::encode(s, savedServerTable));
    return a;
}

json::Value serverFiltersJson(const ServerFilters& f) { return json::encode(f, filtersTable); }

Result<ServerFilters> decodeServerFilters(const json::Value& v) {
    ServerFilters f;
    TRY(json::decode(v, "filters", filtersTable, f));
    return f;
}

std::string encodeProfile(const Profile& profile, int indent) {
    return json::write(json::encode(profile, profileTable), indent);
}

std::string encodeConfig(const Config& c) { return json::write(json::encode(c, configTable), 2); }

Result<Config> decodeConfig(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Config c;
    TRY(json::decode(v, "config", configTable, c));
    return c;
}

Result<Profile> decodeProfile(std::string_view text) {
    const json::Value v = TRY(json::parse(text));
    Profile p;
    TRY(json::decode(v, "profile", profileTable, p));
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
