// Start-up: waiting for the bridge, the boot sequence, the router, the profile display, the
// sign-in overlay and the window buttons.
#include "harness.h"

namespace orvex::pagetest {
namespace {

const char* const kReady = "Ready. Pick a server or enter one manually.";
const std::vector<std::string> kBootOps{"GetProfile",       "GetLastServer", "GetLastPlayer",
                                        "GetServerBrowser", "ListServers",   "GetStatus"};

Value bootOpsList(size_t n = 6) {
    Value out = Value::array();
    for (size_t i = 0; i < n; ++i) out.push_back(kBootOps[i]);
    return out;
}

class StartupTest : public PageTest {
protected:
    // The calls of the start-up, without the measuring of pings that follows it on its own time.
    Value bootOps() {
        Value out = Value::array();
        for (const Value& op : page().ops())
            if (op != "MeasurePings") out.push_back(op);
        return out;
    }
};

TEST_F(StartupTest, BootAsksTheServiceOneStepAtATimeInOrder) {
    Value queues = Value::object();
    for (const std::string& op : kBootOps) queues[op] = Value::array({hold()});
    page().load(baseline(Value{{"queues", queues}}), false);
    page().waitFor("() => window.fakeBridge.pending() === 1", Value::array(), "the first call");
    const Value answers{{"GetProfile", ok(profile())},        {"GetLastServer", ok("eu.example.net:7777")},
                        {"GetLastPlayer", ok("Elowen Thorne")}, {"GetServerBrowser", ok(nullptr)},
                        {"ListServers", ok(servers())},        {"GetStatus", ok(statusReady())}};
    for (size_t i = 0; i < kBootOps.size(); ++i) {
        EXPECT_JSON(page().ops(), bootOpsList(i + 1)) << "only steps up to " << kBootOps[i] << " have started";
        EXPECT_EQ(page().settle(kBootOps[i], answers[kBootOps[i]]), true);
        if (i + 1 < kBootOps.size())
            page().waitFor("(n) => window.fakeBridge.ops().length === n", Value::array({i + 2}),
                           "step " + std::to_string(i + 2));
    }
    page().waitFor("() => window.fakeBridge.settledCount('GetStatus') === 1", Value::array(), "the last step");
    page().settleTasks();
    for (const std::string& op : kBootOps)
        EXPECT_JSON(page().calls(op)[0]["args"], Value::array()) << op << " takes no arguments";
    page().expect(J(R"({"server": "eu.example.net:7777", "rows": 4, "count": "4 servers", "login": false})"));
}

TEST_F(StartupTest, BootAbsorbsTheFailureOfEachStepAndGoesOn) {
    const Value cases = J(R"([
      {"failing": "GetProfile",
       "want": {"chipName": "Guest", "chipSub": "Not signed in", "name": "Elowen Thorne", "login": true, "rows": 4,
                "status": "Ready. Pick a server or enter one manually."}},
      {"failing": "GetLastServer", "want": {"server": "", "name": "Elowen Thorne", "rows": 4, "login": false}},
      {"failing": "GetLastPlayer", "want": {"name": "Elowen Thorne", "chipName": "Elowen Thorne", "login": false}},
      {"failing": "GetServerBrowser", "want": {"rows": 4, "count": "4 servers", "login": false}},
      {"failing": "ListServers",
       "want": {"rows": 0, "emptyLine": "Couldn't reach the server list.", "count": "Loading…", "login": false,
                "status": "Ready. Pick a server or enter one manually."}},
      {"failing": "GetStatus",
       "want": {"status": "Initialising…", "statusError": false, "badge": "release", "version": "", "rows": 4,
                "login": false}}
    ])");
    // GetServerBrowser failing: no favourites, recent servers or filters, the list as it is.
    // GetStatus failing: without an answer and before any "status" event the line keeps its
    // first text.
    for (const Value& c : cases) {
        const std::string failing = c["failing"].get<std::string>();
        Value answers{{"GetLastServer", ok("hall.orvex.gg:7777")}};
        answers[failing] = fail("boom");
        page().load(baseline(Value{{"answers", answers}}));
        EXPECT_JSON(bootOps(), bootOpsList()) << failing << " failing: every step still runs";
        page().expect(c["want"], failing + " failing");
    }

    // All of them at once.
    Value all = Value::object();
    for (const std::string& op : kBootOps) all[op] = fail("service down");
    page().load(Value{{"answers", all}});
    EXPECT_JSON(page().ops(), bootOpsList());
    page().expect(J(R"({"chipName": "Guest", "server": "", "name": "", "emptyLine": "Couldn't reach the server list.",
                        "status": "Initialising…", "statusError": false, "version": "", "login": true})"));
}

TEST_F(StartupTest, BootShowsTheStatusItReadsAsAStatusEventWould) {
    const Value cases = Value::array({
        Value{{"st", merged(statusReady(), J(R"({"game_found": false, "game_root": ""})"))},
              {"want", J(R"({"status": "Hogwarts Legacy not found. Install it via Steam.", "statusError": true})")}},
        Value{{"st", merged(statusReady(), J(R"({"game_running": true})"))},
              {"want", J(R"({"status": "Hogwarts Legacy is already running.", "statusError": true})")}},
        Value{{"st", statusReady()},
              {"want", J(R"({"status": "Ready. Pick a server or enter one manually.", "statusError": false,
                             "badge": "release", "version": "v0.1.0"})")}},
        Value{{"st", merged(statusReady(), J(R"({"channel": "staging", "version": "0.3.1"})"))},
              {"want", J(R"({"badge": "staging", "version": "v0.3.1"})")}},
        Value{{"st", merged(statusReady(), J(R"({"channel": "", "version": ""})"))},
              {"want", J(R"({"badge": "release", "version": "v0.1.0"})")}},
    });
    for (const Value& c : cases) {
        page().load(baseline(Value{{"answers", Value{{"GetStatus", ok(c["st"])}}}}));
        page().expect(c["want"], c["st"].dump());
    }
}

TEST_F(StartupTest, StartUpFillsTheAddressAndNameFieldsByTheirRules) {
    const Value cases = J(R"([
      {"what": "profile name wins over the last player",
       "profile": {"display_name": "Ada"}, "lastServer": "", "lastPlayer": "Bob", "want": {"name": "Ada", "server": ""}},
      {"what": "last player when the profile has no name",
       "profile": {}, "lastServer": "hall.orvex.gg:7777", "lastPlayer": "Bob",
       "want": {"name": "Bob", "server": "hall.orvex.gg:7777"}},
      {"what": "typed text survives the profile and the last player, the last server replaces typed text",
       "typed": {"name": "Zed", "server": "typed.example:1"},
       "profile": {"display_name": "Ada"}, "lastServer": "hall.orvex.gg:7777", "lastPlayer": "Bob",
       "want": {"name": "Zed", "server": "hall.orvex.gg:7777"}},
      {"what": "an empty last server leaves typed text",
       "typed": {"name": "", "server": "typed.example:1"},
       "profile": {}, "lastServer": "", "lastPlayer": "", "want": {"name": "", "server": "typed.example:1"}}
    ])");
    for (const Value& c : cases) {
        const bool typed = c.contains("typed");
        Value config = baseline(Value{{"answers", Value{{"GetProfile", ok(c["profile"])},
                                                        {"GetLastServer", ok(c["lastServer"])},
                                                        {"GetLastPlayer", ok(c["lastPlayer"])}}},
                                      {"queues", typed ? Value{{"GetProfile", Value::array({hold()})}}
                                                       : Value::object()}});
        page().load(config, !typed);
        if (typed) {
            page().waitFor("() => window.fakeBridge.pending('GetProfile') === 1", Value::array(), "GetProfile");
            // The sign-in overlay is not up yet: the fields can be typed into.
            const std::string server = c["typed"]["server"].get<std::string>();
            const std::string name = c["typed"]["name"].get<std::string>();
            if (!server.empty()) page().type("#input-server", server);
            if (!name.empty()) page().type("#input-name", name);
            page().settle("GetProfile", ok(c["profile"]));
            page().waitFor("() => window.fakeBridge.settledCount('GetStatus') > 0", Value::array(), "boot");
        }
        page().expect(c["want"], c["what"].get<std::string>());
    }
}

TEST_F(StartupTest, ThePageWaitsForTheServiceObjectSubscribingAtOnce) {
    page().load(baseline(J(R"({"appAbsent": true})")), false);
    EXPECT_JSON(page().fake("subscribed"), J(R"({"status": 1, "servers": 1, "progress": 1, "game-exited": 1,
                                                 "update-available": 1, "server-ping": 1})"));
    EXPECT_JSON(page().ops(), Value::array());
    page().expect(J(R"({"status": "Initialising…", "count": "Loading…", "rows": 0, "emptyLine": null, "view": "play"})"));
    // The page looks again every 50 ms, so the object's late arrival starts boot.
    page().fake("attachApp");
    page().waitFor("() => window.fakeBridge.settledCount('GetStatus') > 0", Value::array(),
                   "boot after the object appears");
    EXPECT_JSON(bootOps(), bootOpsList());
    page().expect(Value{{"rows", 4}, {"status", kReady}});
}

TEST_F(StartupTest, AnEmptyListAtStartWaitsForTheServersEvent) {
    page().load(baseline(J(R"({"answers": {"ListServers": {"value": []}}})")));
    page().expect(J(R"({"count": "Loading…", "emptyLine": "Loading server list…", "rows": 0})"));
    page().emit("servers", Value::array({servers()[0]}));
    page().expect(J(R"({"count": "1 server", "emptyLine": null, "rows": 1})"));

    // The event can also land while boot is still on its way to ListServers; the empty answer that
    // follows must not put "Loading…" back over the list the event brought.
    page().load(baseline(J(R"({"answers": {"ListServers": {"value": []}}, "queues": {"ListServers": [{"hold": true}]}})")),
                false);
    page().waitFor("() => window.fakeBridge.pending('ListServers') === 1", Value::array(), "ListServers");
    page().emit("servers", nullptr);
    page().settle("ListServers", ok(Value::array()));
    page().waitFor("() => window.fakeBridge.settledCount('GetStatus') > 0", Value::array(), "boot");
    page().expect(J(R"({"count": "0 servers", "emptyLine": "No fireplaces lit. Try Refresh.", "rows": 0})"));
}

TEST_F(StartupTest, TheRouterShowsOneViewAndMarksItsNavigationEntry) {
    page().load(baseline());
    page().expect(J(R"({"view": "play"})"));
    const Value cases = J(R"([
      {"click": ".nav[data-nav=\"settings\"]", "view": "settings", "active": "settings"},
      {"click": ".nav[data-nav=\"account\"]", "view": "account", "active": "account"},
      {"click": ".nav[data-nav=\"play\"]", "view": "play", "active": "play"},
      {"click": "#userchip", "view": "account", "active": "account"},
      {"click": ".nav[data-nav=\"play\"]", "view": "play", "active": "play"}
    ])");
    // The chip opens the account view and marks the Account entry, never itself.
    for (const Value& c : cases) {
        const std::string click = c["click"].get<std::string>();
        page().click(click);
        const Value got = page().eval(R"JS(() => ({
          view: document.body.getAttribute("data-view"),
          active: Array.from(document.querySelectorAll(".nav--active")).map((n) => n.getAttribute("data-nav")),
          chipMarked: document.getElementById("userchip").classList.contains("nav--active"),
          shown: Array.from(document.querySelectorAll(".view")).filter((v) => getComputedStyle(v).display !== "none")
            .map((v) => v.getAttribute("data-view")),
          href: location.href,
        }))JS");
        EXPECT_JSON((Value{{"view", got["view"]}, {"active", got["active"]}, {"chipMarked", got["chipMarked"]},
                           {"shown", got["shown"]}}),
                    (Value{{"view", c["view"]}, {"active", Value::array({c["active"]})}, {"chipMarked", false},
                           {"shown", Value::array({c["view"]})}}))
            << "after clicking " << click;
        EXPECT_EQ(got["href"].get<std::string>().find('#'), std::string::npos)
            << "the links' own navigation is suppressed";
    }
    // Every showing of the settings view loads it afresh.
    page().settleTasks();
    EXPECT_EQ(page().calls("GetSettings").size(), 1u);
}

TEST_F(StartupTest, TheProfileShowsInTheChipAndTheAccountHeader) {
    const std::string signedIn = "2026-03-14T18:20:00Z";
    const Value cases = J(R"([
      {"p": {}, "want": {"chipName": "Guest", "chipSub": "Not signed in", "chipLetter": "W",
                         "profileSub": "Local profile · not signed in", "login": true}},
      {"p": {"display_name": "Ada"},
       "want": {"chipName": "Ada", "chipSub": "Local profile", "chipLetter": "A", "profileName": "Ada",
                "profileSub": "Local profile · not signed in", "login": false}},
      {"p": {"display_name": "Ada", "signed_in_at": "2026-03-14T18:20:00Z"},
       "want": {"chipSub": "Local profile", "profileSub": "Local profile · signed in DATE", "login": false}},
      {"p": {"display_name": "Ada", "discord_handle": "@merlin", "signed_in_at": "2026-03-14T18:20:00Z"},
       "want": {"chipName": "Ada", "chipSub": "@merlin", "chipLetter": "m", "profileLetter": "m",
                "profileSub": "Linked to Discord · @merlin"}},
      {"p": {"display_name": "Ada", "discord_handle": "@"}, "want": {"chipSub": "@", "chipLetter": "W"}},
      {"p": {"discord_id": "81234"}, "want": {"chipName": "Guest", "chipSub": "Not signed in", "chipLetter": "W", "login": true}},
      {"p": {"discord_handle": "rowan"}, "want": {"chipName": "Guest", "chipSub": "rowan", "chipLetter": "r", "login": true}},
      {"p": {"display_name": "élan"}, "want": {"chipLetter": "é"}},
      {"p": {"display_name": "🦉 Owl"}, "want": {"chipLetter": "🦉"}},
      {"p": {"display_name": "Ada", "signed_in_at": "sometime"}, "want": {"profileSub": "Local profile · signed in sometime"}}
    ])");
    for (const Value& c : cases) {
        page().load(baseline(Value{{"answers", Value{{"GetProfile", ok(c["p"])}}}}));
        Value want = c["want"];
        if (want.contains("profileSub")) {
            std::string sub = want["profileSub"].get<std::string>();
            if (sub.ends_with("DATE")) {
                const std::string date =
                    page().eval("(s) => new Date(s).toLocaleDateString(undefined, { dateStyle: 'short' })",
                                Value::array({signedIn}))
                        .get<std::string>();
                want["profileSub"] = sub.substr(0, sub.size() - 4) + date;
            }
        }
        page().expect(want, c["p"].dump());
    }
    // The letter is shown in upper case by the style sheet.
    EXPECT_EQ(page().eval("() => getComputedStyle(document.getElementById('user-avatar')).textTransform"),
              "uppercase");
}

TEST_F(StartupTest, SignInOverlayGuestSignInItsFailureDiscordNoWayOutByKey) {
    const Value cases = J(R"([{"typed": "", "saved": "Wizard"}, {"typed": "   Luna Vale  ", "saved": "Luna Vale"}])");
    for (const Value& c : cases) {
        const std::string saved = c["saved"].get<std::string>();
        page().load(baseline(J(R"({"answers": {"GetProfile": {"value": {}}, "GetLastPlayer": {"value": ""}}})")));
        page().expect(J(R"({"login": true, "chipName": "Guest"})"));
        page().type("#login-name", c["typed"].get<std::string>());
        page().click("#btn-login-guest");
        page().waitFor("() => document.getElementById('login-modal').hidden", Value::array(), "the overlay to close");
        Value args = Value::array();
        for (const Value& call : page().calls("SaveProfile")) args.push_back(call["args"]);
        EXPECT_JSON(args, Value::array({Value::array({Value{{"display_name", saved}}})}));
        page().expect(Value{{"status", "Welcome, " + saved + "."},
                            {"statusError", false},
                            {"chipName", saved},
                            {"chipSub", "Local profile"},
                            {"profileSub", "Local profile · not signed in"},
                            {"name", saved}});
    }

    page().load(baseline(J(R"({"answers": {"GetProfile": {"value": {}},
                                            "SaveProfile": {"error": "could not save settings: disk full"},
                                            "OpenDiscordOAuth": {"error": "no browser"}}})")));
    page().press("#login-name", kEscape);
    page().click("#btn-login-guest");
    page().waitFor("() => window.fakeBridge.settledCount('SaveProfile') === 1", Value::array(), "SaveProfile");
    page().expect(J(R"({"login": true, "status": "could not save settings: disk full", "statusError": true,
                        "chipName": "Guest"})"));

    page().click("#btn-login-discord");
    page().waitFor("() => window.fakeBridge.settledCount('OpenDiscordOAuth') === 1", Value::array(), "OpenDiscordOAuth");
    page().expect(J(R"({"login": true, "status": "no browser", "statusError": true})"));
    EXPECT_JSON(page().calls("OpenDiscordOAuth")[0]["args"], Value::array());

    page().answer("OpenDiscordOAuth", ok(nullptr));
    page().click("#btn-login-discord");
    page().waitFor("() => window.fakeBridge.settledCount('OpenDiscordOAuth') === 2", Value::array(), "OpenDiscordOAuth");
    page().settleTasks();
    page().expect(J(R"({"login": true})"), "only Continue as guest closes the overlay");

    // While it is up, it lies over the title bar: a press there reaches the overlay, not the buttons.
    const Value onTop = page().eval(R"JS(() => {
      const r = document.getElementById("btn-close").getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return document.getElementById("login-modal").contains(hit);
    })JS");
    EXPECT_EQ(onTop, true);
}

TEST_F(StartupTest, WindowButtonsMinimiseAndQuitThroughTheRuntimeAndDoNothingWithoutIt) {
    page().load(baseline());
    page().click("#btn-min");
    page().click("#btn-close");
    EXPECT_JSON(page().fake("runtimeCalls"), J(R"(["minimise", "quit"])"));
    page().expect(Value{{"status", kReady}});

    page().load(baseline(J(R"({"noRuntime": true})")));
    page().click("#btn-min");
    page().click("#btn-close");
    EXPECT_JSON(page().fake("runtimeCalls"), Value::array());
    EXPECT_JSON(page().fake("subscribed"), Value::object()) << "no runtime: nothing to subscribe to";
    page().expect(Value{{"rows", 4}, {"status", kReady}});
}

}  // namespace
}  // namespace orvex::pagetest
