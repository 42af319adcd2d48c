#include "content/servers.h"

#include <algorithm>

#include "content/signed.h"
#include "platform/sys.h"

namespace orvex {

namespace {

Result<void> decodeServer(const json::Value& v, std::string_view path, Server& out) {
    return json::decodeObject(
        v, path,
        {json::text("id", out.ID), json::text("name", out.Name), json::text("address", out.Address),
         json::text("region", out.Region), json::textList("tags", out.Tags), json::integer("max_players", out.MaxPlayers),
         json::integer("players_online", out.PlayersOnline), json::integer("ping_ms", out.PingMs),
         json::boolean("featured", out.Featured)});
}

}  // namespace

Result<void> decodeServerList(const json::Value& v, ServerList& out) {
    return json::decodeObject(v, "servers",
                              {json::integer("schema", out.Schema), json::text("fetched_at", out.FetchedAt),
                               json::text("source", out.Source), json::text("notes", out.Notes),
                               json::objectList("servers", out.Servers, decodeServer)});
}

json::Value toJson(const Server& s) {
    json::Value v = json::Value::object();
    v["id"] = s.ID;
    v["name"] = s.Name;
    v["address"] = s.Address;
    v["region"] = s.Region;
    v["tags"] = s.Tags ? json::Value(*s.Tags) : json::Value(nullptr);
    v["max_players"] = s.MaxPlayers;
    v["players_online"] = s.PlayersOnline;
    v["ping_ms"] = s.PingMs;
    v["featured"] = s.Featured;
    return v;
}

void sortServers(std::vector<Server>& servers) {
    // Lower-case each name once, not once per comparison.
    struct Keyed {
        std::string lowerName;
        Server server;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(servers.size());
    for (Server& s : servers) keyed.push_back({sys::unicodeLower(s.Name), std::move(s)});
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.server.Featured != b.server.Featured) return a.server.Featured;
        if (a.server.PlayersOnline != b.server.PlayersOnline) return a.server.PlayersOnline > b.server.PlayersOnline;
        return a.lowerName < b.lowerName;  // std::string compares bytes as unsigned: code-point order
    });
    for (size_t i = 0; i < keyed.size(); ++i) servers[i] = std::move(keyed[i].server);
}

std::string serverListURL(const ContentService& service) { return "https://" + service.host + "/servers/list.json"; }

Result<std::optional<std::vector<Server>>> FetchServers(const ContentService& service) {
    const std::string bytes =
        TRY(fetchSignedDocument(serverListURL(service), {std::string(kServerListType), ""}, service.timeout));
    const json::Value doc = TRY(json::parse(bytes));
    ServerList list;
    TRY(decodeServerList(doc, list));
    if (list.Servers) sortServers(*list.Servers);
    return std::move(list.Servers);
}

}  // namespace orvex
