#include "content/servers.h"

#include <algorithm>

#include "content/signed.h"
#include "platform/sys.h"

namespace orvex {

namespace {

const json::Table<Server> serverTable{
    json::text("id", &Server::ID),
    json::text("name", &Server::Name),
    json::text("address", &Server::Address),
    json::text("region", &Server::Region),
    json::textList("tags", &Server::Tags),
    json::integer("max_players", &Server::MaxPlayers),
    json::integer("players_online", &Server::PlayersOnline),
    json::integer("ping_ms", &Server::PingMs),
    json::boolean("featured", &Server::Featured),
};

const json::Table<ServerList> serverListTable{
    json::integer("schema", &ServerList::Schema),
    json::text("fetched_at", &ServerList::FetchedAt),
    json::text("source", &ServerList::Source),
    json::text("notes", &ServerList::Notes),
    json::objectList("servers", &ServerList::Servers, serverTable),
};

}  // namespace

Result<void> decodeServerList(const json::Value& v, ServerList& out) {
    return json::decode(v, "servers", serverListTable, out);
}

json::Value toJson(const Server& s) { return json::encode(s, serverTable); }

json::Value toJson(const ServerList& list) { return json::encode(list, serverListTable); }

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
