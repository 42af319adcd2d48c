// The server browser's side of the service: favourites, recent servers and filters kept in the
// settings file, and the TCP connect round trips measured in the background.
#include <gtest/gtest.h>

#include <set>

#include "app_fixture.h"
#include "platform/tcpping.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvex {
namespace {

using namespace std::chrono_literals;
using testing::AppTest;

json::Value args(std::initializer_list<json::Value> list) { return json::Value(list); }

TEST_F(AppTest, FavouritesAndFiltersLiveInTheSettingsFile) {
    App& app = make(Config{"release", "", "", "", {}});
    auto r = app.call("SetFavourite", args({"eu.example:7777", "Hogsmeade EU", true}));
    ASSERT_TRUE(r) << r.error();
    r = app.call("SetFavourite", args({"us.example:7777", "<b>US</b>", true}));
    ASSERT_TRUE(r) << r.error();
    // Pinned again under a new name: the place stays, the name follows the list.
    r = app.call("SetFavourite", args({"eu.example:7777", "Hogsmeade Europe", true}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::parse(R"([{"address":"eu.example:7777","name":"Hogsmeade Europe"},
                                  {"address":"us.example:7777","name":"<b>US</b>"}])")
                      .value());
    ASSERT_TRUE(app.call("SetServerFilters",
                         args({json::parse(R"({"region":"EU West","hide_full":true,"tags":["PvE"]})").value()})));
    EXPECT_EQ(savedConfig().Favourites,
              (std::vector<SavedServer>{{"eu.example:7777", "Hogsmeade Europe", ""}, {"us.example:7777", "<b>US</b>", ""}}));
    EXPECT_EQ(savedConfig().Filters, (ServerFilters{"EU West", true, false, {"PvE"}}));

    // A new launcher on the same file finds them, and unpinning removes only the one.
    App& again = make(savedConfig());
    ASSERT_TRUE(again.call("SetFavourite", args({"us.example:7777", "", false})));
    const auto b = again.call("GetServerBrowser", json::Value::array());
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*b, json::parse(R"({"favourites":[{"address":"eu.example:7777","name":"Hogsmeade Europe"}],
                                  "recent":[],
                                  "filters":{"region":"EU West","hide_full":true,"hide_empty":false,"tags":["PvE"]}})")
                      .value());
    EXPECT_EQ(savedConfig().Channel, "release");
}

TEST_F(AppTest, ServerBrowserCallsRefuseUnfitArguments) {
    App& app = make();
    struct Case {
        const char* op;
        json::Value args;
        const char* error;
    };
    const Case cases[] = {
        {"SetFavourite", args({"", "x", true}), "a favourite needs a server address"},
        {"SetFavourite", args({"a:1", "x", "yes"}), "SetFavourite: argument 3 must be true or false"},
        {"SetServerFilters", args({json::parse(R"({"hide_empty":1})").value()}),
         "json: cannot decode number into filters.hide_empty (true or false expected)"},
        {"MeasurePings", args({"a:1"}), "MeasurePings: argument 1 must be a list of texts"},
        {"MeasurePings", args({json::parse(R"(["a:1",2])").value()}), "MeasurePings: argument 1 must be a list of texts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        const auto r = app.call(c.op, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(configPath())) << "nothing was saved";
}

// Every Play that gets as far as saving the address puts it first in the recent list, with the
// name the published list gives it and when; ten are kept.
TEST_F(AppTest, RecentServersAreTheLastTenPlayedNewestFirst) {
    content.write("servers/list.json",
                  R"({"schema":1,"servers":[{"id":"eu","name":"Hogsmeade EU","address":"eu.example:7777"}]})");
    App& app = makeWithGame();
    ASSERT_TRUE(app.RefreshServers());
    // No client manifest is published, so each Play stops after it has saved its choice.
    for (int i = 1; i <= 11; ++i) ASSERT_FALSE(app.Play("s" + std::to_string(i) + ".example:1", ""));
    ASSERT_FALSE(app.Play("eu.example:7777", ""));
    ASSERT_FALSE(app.Play("s5.example:1", ""));
    const std::vector<SavedServer> recent = savedConfig().Recent;
    std::vector<std::string> order;
    for (const SavedServer& r : recent) order.push_back(r.Address);
    EXPECT_EQ(order, (std::vector<std::string>{"s5.example:1", "eu.example:7777", "s11.example:1", "s10.example:1",
                                               "s9.example:1", "s8.example:1", "s7.example:1", "s6.example:1",
                                               "s4.example:1", "s3.example:1"}));
    EXPECT_EQ(recent[1].Name, "Hogsmeade EU");
    EXPECT_EQ(recent[0].Name, "");
    for (const SavedServer& r : recent) EXPECT_EQ(r.PlayedAt.size(), 20u) << r.PlayedAt;  // 2026-12-17T20:00:00Z
}

TEST(TcpPing, AddressesSplitIntoHostAndPort) {
    struct Case {
        const char* address;
        const char* host;  // nullptr: no port to connect to
        const char* port;
    };
    const Case cases[] = {
        {"eu.example:7777", "eu.example", "7777"}, {"127.0.0.1:1", "127.0.0.1", "1"},
        {"[::1]:7000", "::1", "7000"},             {"eu.example", nullptr, nullptr},
        {"::1", nullptr, nullptr},                 {"[::1]", nullptr, nullptr},
        {"a:0", nullptr, nullptr},                 {"a:65536", nullptr, nullptr},
        {"a:77x", nullptr, nullptr},               {":7777", nullptr, nullptr},
        {"a:", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto hp = sys::splitHostPort(c.address);
        ASSERT_EQ(hp.has_value(), c.host != nullptr);
        if (hp) {
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

TEST(TcpPing, LoopbackHostsAreKnownByTheirForm) {
    for (const char* yes : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(sys::isLoopbackHost(yes)) << yes;
    for (const char* no : {"128.0.0.1", "127.0.0", "127.0.0.1.5", "127.0.0.256", "127..0.1", "localhost.example", "203.0.113.9",
                           "eu.orvex.test", "", "::2"})
        EXPECT_FALSE(sys::isLoopbackHost(no)) << no;
}

#ifndef _WIN32
// A TCP listener on loopback. With a backlog of 0 and one connection parked in it that is never
// accepted, the kernel drops further handshakes, so a connect to it stays pending.
class Listener {
public:
    explicit Listener(bool stuck = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, stuck ? 0 : 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        if (stuck) {
            parked_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(parked_, reinterpret_cast<sockaddr*>(&a), len) != 0) ADD_FAILURE() << "could not park";
        }
    }
    ~Listener() {
        if (parked_ >= 0) ::close(parked_);
        ::close(fd_);
    }
    const std::string& address() const { return address_; }

private:
    int fd_ = -1;
    int parked_ = -1;
    std::string address_;
};

// Port 1 of the loopback addresses: nothing listens there, so each connect is refused at once.
std::string refused(int n) { return "127.0.0." + std::to_string(n) + ":1"; }

std::map<std::string, json::Value> pingsHeard(const testing::Recorder& window) {
    std::map<std::string, json::Value> out;
    for (const json::Value& p : window.payloads("server-ping")) out[p["address"].get<std::string>()] = p["ping_ms"];
    return out;
}

TEST_F(AppTest, PingsAreMeasuredWhereAServerAcceptsAndNullElsewhere) {
    Listener up;
    App& app = make();
    app.OnStartup(window);
    app.waitForTasks();
    ASSERT_TRUE(app.call("MeasurePings", args({json::Value{up.address(), refused(1), "no-port.example", up.address(),
                                                            "203.0.113.9:7777"}})));
    app.waitForTasks();
    const auto heard = pingsHeard(window);
    EXPECT_EQ(window.count("server-ping"), 4u) << "each address once";
    ASSERT_EQ(heard.size(), 4u);
    // A test build measures only loopback addresses: the one above gets no packet, only a null.
    EXPECT_TRUE(heard.at("203.0.113.9:7777").is_null());
    ASSERT_TRUE(heard.at(up.address()).is_number_integer());
    EXPECT_GE(heard.at(up.address()).get<int>(), 1);
    EXPECT_TRUE(heard.at(refused(1)).is_null());
    EXPECT_TRUE(heard.at("no-port.example").is_null());
}

TEST_F(AppTest, AMeasureIsBoundedInCount) {
    App& app = make();
    app.OnStartup(window);
    app.waitForTasks();
    json::Value many = json::Value::array();
    for (int i = 1; i <= 70; ++i) many.push_back(refused(i));
    ASSERT_TRUE(app.call("MeasurePings", args({many})));
    app.waitForTasks();
    const auto heard = pingsHeard(window);
    EXPECT_EQ(heard.size(), App::pingBatchLimit);
    EXPECT_TRUE(heard.contains(refused(1)));
    EXPECT_FALSE(heard.contains(refused(70))) << "the first ones in the page's order are measured";
}

// The page asks again when its view changes: what the earlier ask still had pending is dropped,
// a connect under way among it, and never reported.
TEST_F(AppTest, ALaterMeasureCancelsTheEarlierOne) {
    Listener stuck(true);
    Listener up;
    App& app = make();
    app.OnStartup(window);
    app.waitForTasks();
    EXPECT_FALSE(sys::tcpConnectMillis(stuck.address(), 100ms, {})) << "the stuck listener does not answer";
    ASSERT_TRUE(app.call("MeasurePings", args({json::Value{stuck.address()}})));
    ASSERT_TRUE(app.call("MeasurePings", args({json::Value{up.address()}})));
    app.waitForTasks();
    const auto heard = pingsHeard(window);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard.contains(up.address()));

    // An empty ask cancels too; a connect it cut short is not reported at all.
    ASSERT_TRUE(app.call("MeasurePings", args({json::Value{stuck.address()}})));
    ASSERT_TRUE(app.call("MeasurePings", args({json::Value::array()})));
    app.waitForTasks();
    EXPECT_EQ(pingsHeard(window).size(), 1u);
}

TEST(TcpPing, APendingConnectEndsWhenCancelled) {
    Listener stuck(true);
    int asked = 0;
    const auto ms = sys::tcpConnectMillis(stuck.address(), std::chrono::hours(1), [&] { return ++asked > 3; });
    EXPECT_FALSE(ms);
    EXPECT_EQ(asked, 4);
}
#endif

}  // namespace
}  // namespace orvex
