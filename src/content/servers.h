// The public server list: its documents, their JSON form for the page, and the sorted fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsondoc.h"
#include "content/manifest.h"

namespace orvex {

struct Server {
    std::string ID;
    std::string Name;
    std::string Address;
    std::string Region;
    std::optional<std::vector<std::string>> Tags;  // nullopt: the document has none
    std::int64_t MaxPlayers = 0;
    std::int64_t PlayersOnline = 0;
    std::int64_t PingMs = 0;
    bool Featured = false;

    bool operator==(const Server&) const = default;
};

struct ServerList {
    std::int64_t Schema = 0;
    std::string FetchedAt;
    std::string Source;
    std::string Notes;
    std::optional<std::vector<Server>> Servers;  // nullopt: no "servers", or null; [] stays empty
};

Result<void> decodeServerList(const json::Value& v, ServerList& out);

// All nine keys, in document order; "tags" is null when there are none.
json::Value toJson(const Server& s);
// The five keys in document order; "servers" is null when there are none.
json::Value toJson(const ServerList& list);

// Featured first, then more players online, then the Unicode lower-cased name in code-point
// order; servers that compare equal keep their order.
void sortServers(std::vector<Server>& servers);

// "https://HOST/servers/list.json", the same for every channel.
std::string serverListURL(const ContentService& service);

// The sorted public server list; the document's other keys are dropped. No list (nullopt) when
// the document has no "servers" or null there, which the page receives as null.
Result<std::optional<std::vector<Server>>> FetchServers(const ContentService& service = {});

}  // namespace orvex
