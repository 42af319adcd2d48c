#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/https_server.h"
#include "content/servers.h"
#include "platform/sys.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::HttpsServer;

std::vector<std::string> names(const std::vector<Server>& servers) {
    std::vector<std::string> out;
    for (const Server& s : servers) out.push_back(s.Name + (s.ID.empty() ? "" : "#" + s.ID));
    return out;
}

Server make(std::string name, bool featured, std::int64_t players, std::string id = {}) {
    Server s;
    s.Name = std::move(name);
    s.Featured = featured;
    s.PlayersOnline = players;
    s.ID = std::move(id);
    return s;
}

TEST(ServerSortTest, FeaturedThenPlayersThenLowerCasedNameKeepingTies) {
    std::vector<Server> list = {make("beta", false, 5), make("Alpha", false, 5, "1"), make("gamma", true, 0),
                                make("alpha", false, 5, "2"), make("delta", false, 12)};
    sortServers(list);
    EXPECT_THAT(names(list), ::testing::ElementsAre("gamma", "delta", "Alpha#1", "alpha#2", "beta"));
}

TEST(ServerSortTest, NamesCompareByUnicodeLowerCaseInCodePointOrder) {
    // "Émile" lower-cases to "émile" (U+00E9), which sorts after every ASCII letter; "Zoë"
    // and "zoe" differ only in the last code point.
    std::vector<Server> list = {make("Émile", false, 1), make("Zoë", false, 1), make("zoe", false, 1),
                                make("ÅSA", false, 1), make("adam", false, 1)};
    sortServers(list);
    EXPECT_THAT(names(list), ::testing::ElementsAre("adam", "zoe", "Zoë", "ÅSA", "Émile"));
}

TEST(ServerSortTest, UnicodeLowerCase) {
    EXPECT_EQ(sys::unicodeLower("ÀÉÎÕÜ ΣΑΣ Ǆ"), "àéîõü σασ ǆ");
    EXPECT_EQ(sys::unicodeLower("already lower 123"), "already lower 123");
    EXPECT_EQ(sys::unicodeLower(std::string("A\xff" "B")), "a\xef\xbf\xbd" "b") << "invalid bytes become U+FFFD";
}

TEST(ServerJsonTest, AllNineKeysInDocumentOrderAndNullTags) {
    Server s{.ID = "eu-1", .Name = "Hogsmeade <EU>", .Address = "1.2.3.4:7777", .Region = "EU", .Tags = std::nullopt,
             .MaxPlayers = 64, .PlayersOnline = 3, .PingMs = -1, .Featured = true};
    EXPECT_EQ(json::write(toJson(s), 0),
              R"({"id":"eu-1","name":"Hogsmeade \u003cEU\u003e","address":"1.2.3.4:7777","region":"EU","tags":null,)"
              R"("max_players":64,"players_online":3,"ping_ms":-1,"featured":true})");
    s.Tags = std::vector<std::string>{};
    EXPECT_EQ(toJson(s)["tags"], json::Value::array());
    s.Tags = std::vector<std::string>{"pvp", "eu"};
    EXPECT_EQ(toJson(s)["tags"], json::Value({"pvp", "eu"}));
}

class FetchServersTest : public ::testing::Test {
protected:
    HttpsServer server;
    ContentService service() const { return {server.host(), 5s}; }
};

TEST_F(FetchServersTest, ReturnsTheSortedListAlone) {
    server.write("servers/list.json", R"({"schema": 1, "fetched_at": "now", "source": "x", "Servers": [
        {"id": "b", "name": "beta", "address": "b:1", "players_online": 5, "tags": ["eu"]},
        {"id": "g", "NAME": "gamma", "address": "g:1", "featured": true, "tags": null, "unknown": {}},
        {"id": "d", "name": "delta", "address": "d:1", "players_online": 12, "max_players": 100, "ping_ms": 40}
    ]})");
    auto fetched = FetchServers(service());
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_TRUE(*fetched);
    const auto* list = &**fetched;
    EXPECT_THAT(names(*list), ::testing::ElementsAre("gamma#g", "delta#d", "beta#b"));
    EXPECT_FALSE((*list)[0].Tags);
    EXPECT_EQ((*list)[1].MaxPlayers, 100);
    EXPECT_EQ((*list)[1].PingMs, 40);
    ASSERT_TRUE((*list)[2].Tags);
    EXPECT_THAT(*(*list)[2].Tags, ::testing::ElementsAre("eu"));
    EXPECT_EQ(server.requests().back(), "/servers/list.json");
}

TEST_F(FetchServersTest, NullOrMissingServersGiveNoListAndAnEmptyArrayAnEmptyList) {
    for (const char* body : {R"({"servers": null})", R"({"schema": 1})", "null"}) {
        server.write("servers/list.json", body);
        auto list = FetchServers(service());
        ASSERT_TRUE(list) << body << ": " << list.error().message();
        EXPECT_FALSE(*list) << body;
    }
    server.write("servers/list.json", R"({"servers": []})");
    auto empty = FetchServers(service());
    ASSERT_TRUE(empty && *empty) << "an empty array is a list";
    EXPECT_TRUE((*empty)->empty());
}

TEST_F(FetchServersTest, FailuresReturnNoList) {
    auto missing = FetchServers(service());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HTTP 404 for https://" + server.host() + "/servers/list.json");
    for (const char* body : {R"({"servers": [{"players_online": "5"}]})", R"({"servers": [{"featured": 1}]})",
                             R"({"servers": [{"tags": [1]}]})", R"({"servers": []}])"}) {
        server.write("servers/list.json", body);
        auto list = FetchServers(service());
        ASSERT_FALSE(list) << body;
        EXPECT_THAT(list.error().message(), ::testing::StartsWith("json: ")) << body;
    }
}

}  // namespace
}  // namespace orvex
