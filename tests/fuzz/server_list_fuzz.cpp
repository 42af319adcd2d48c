// The server list: decode, encode (each server exactly as the page receives it), decode gives
// the same list; the sort is a stable permutation in the documented order.
#include <algorithm>

#include "base/jsondoc.h"
#include "content/servers.h"
#include "fuzz_support.h"
#include "platform/sys.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = json::parse(fuzz::asText(data, size));
    if (!doc) return 0;
    ServerList first;
    if (auto decoded = decodeServerList(*doc, first); !decoded) {
        FUZZ_CHECK(decoded.error().message().starts_with("json: "), "{}", decoded.error().message());
        return 0;
    }
    const std::string encoded = json::write(toJson(first), 2);
    const auto doc2 = json::parse(encoded);
    FUZZ_CHECK(doc2.has_value(), "the written list does not parse: {}\n{}", doc2.error().message(), encoded);
    ServerList second;
    const auto decoded2 = decodeServerList(*doc2, second);
    FUZZ_CHECK(decoded2.has_value(), "the written list does not decode: {}", decoded2.error().message());
    FUZZ_CHECK(second.Schema == first.Schema && second.FetchedAt == first.FetchedAt && second.Source == first.Source &&
                   second.Notes == first.Notes && second.Servers == first.Servers,
               "the list reads back changed:\n{}", encoded);

    // Each server's id becomes its position in the document, so the sorted list tells where
    // every server came from.
    std::vector<Server> servers = first.Servers.value_or(std::vector<Server>{});
    for (std::size_t i = 0; i < servers.size(); ++i) servers[i].ID = std::to_string(i);
    const std::vector<Server> original = servers;
    sortServers(servers);
    FUZZ_CHECK(servers.size() == original.size(), "the sort lost servers");
    std::vector<bool> seen(original.size());
    for (const Server& s : servers) {
        const std::size_t from = std::stoul(s.ID);
        FUZZ_CHECK(!seen[from] && s == original[from], "the sort is not a permutation");
        seen[from] = true;
    }
    // -1: a goes first, 1: b goes first, 0: equal (then the document order stays).
    auto order = [](const Server& a, const Server& b) {
        if (a.Featured != b.Featured) return a.Featured ? -1 : 1;
        if (a.PlayersOnline != b.PlayersOnline) return a.PlayersOnline > b.PlayersOnline ? -1 : 1;
        const std::string x = sys::unicodeLower(a.Name), y = sys::unicodeLower(b.Name);
        return x < y ? -1 : (y < x ? 1 : 0);
    };
    for (std::size_t i = 1; i < servers.size(); ++i) {
        const Server &a = servers[i - 1], &b = servers[i];
        const int o = order(a, b);
        FUZZ_CHECK(o < 0 || (o == 0 && std::stoul(a.ID) < std::stoul(b.ID)), "servers {} and {} out of order", a.ID,
                   b.ID);
    }
    return 0;
}
