// The server browser, the play flow, the refresh and the events that move the status line.
#include "harness.h"

namespace orvex::pagetest {
namespace {

const char* const kReady = "Ready. Pick a server or enter one manually.";
const char* const kPlaying = "Playing. Orvex will clean up when you close Hogwarts Legacy.";
const char* const kExited = "Hogwarts Legacy closed. Orvex files cleaned up.";

Value server(const Value& over = Value::object()) {
    return merged(J(R"({"id": "x", "name": "Some Server", "address": "host.example:7777", "region": "EU",
                        "tags": null, "max_players": 10, "players_online": 1, "ping_ms": 10, "featured": false})"),
                  over);
}

// A server without the listed keys, as a JavaScript object with those keys undefined serialises.
Value serverWithout(std::initializer_list<const char*> keys, const Value& over = Value::object()) {
    Value s = server(over);
    for (const char* k : keys) s.erase(k);
    return s;
}

class PlayTest : public PageTest {
protected:
    Value rows() {
        return page().eval(R"JS(() =>
          Array.from(document.querySelectorAll("#server-list .srow")).map((row) => {
            const cells = Array.from(row.children);
            return {
              cls: row.className,
              name: row.querySelector(".srow__name").textContent,
              featured: row.querySelector(".srow__name").classList.contains("srow__name--featured"),
              address: row.querySelector(".srow__region").textContent,
              region: cells[1].textContent,
              players: cells[2].textContent,
              playersCls: cells[2].className,
              ping: cells[3].textContent,
              pingCls: cells[3].className,
              tags: cells[4].textContent,
              tagsCls: cells[4].className,
            };
          }))JS");
    }
    Value playArgs() {
        Value out = Value::array();
        for (const Value& c : page().calls("Play")) out.push_back(c["args"]);
        return out;
    }
};

TEST_F(PlayTest, ServerRowsCellsPingClassesCountsAndTheEmptyList) {
    const Value cases = Value::array({
        Value{{"s", server(J(R"({"ping_ms": 0})"))}, {"ping", "—"}, {"pingCls", "srow__ping srow__ping--none"}},
        Value{{"s", server(J(R"({"ping_ms": -5})"))}, {"ping", "—"}, {"pingCls", "srow__ping srow__ping--none"}},
        Value{{"s", server(J(R"({"ping_ms": 1})"))}, {"ping", "1 ms"}, {"pingCls", "srow__ping srow__ping--ok"}},
        Value{{"s", server(J(R"({"ping_ms": 39})"))}, {"ping", "39 ms"}, {"pingCls", "srow__ping srow__ping--ok"}},
        Value{{"s", server(J(R"({"ping_ms": 40})"))}, {"ping", "40 ms"}, {"pingCls", "srow__ping srow__ping--mid"}},
        Value{{"s", server(J(R"({"ping_ms": 79})"))}, {"ping", "79 ms"}, {"pingCls", "srow__ping srow__ping--mid"}},
        Value{{"s", server(J(R"({"ping_ms": 80})"))}, {"ping", "80 ms"}, {"pingCls", "srow__ping srow__ping--bad"}},
        Value{{"s", serverWithout({"ping_ms"})}, {"ping", "—"}, {"pingCls", "srow__ping srow__ping--none"}},
        Value{{"s", server(J(R"({"region": ""})"))}, {"region", "—"}},
        Value{{"s", server(J(R"({"tags": null})"))}, {"tags", ""}},
        Value{{"s", server(J(R"({"tags": []})"))}, {"tags", ""}},
        Value{{"s", server(J(R"({"tags": ["PvE", "Events"]})"))}, {"tags", "PvE · Events"}},
        Value{{"s", serverWithout({"players_online", "max_players"})}, {"players", "0 / 0"}},
        Value{{"s", server(J(R"({"players_online": 41, "max_players": 64})"))}, {"players", "41 / 64"}},
        Value{{"s", server(J(R"({"featured": true})"))}, {"featured", true}},
        Value{{"s", serverWithout({"name"}, J(R"({"address": null})"))}, {"name", ""}, {"address", ""}},
    });
    Value list = Value::array();
    for (const Value& c : cases) list.push_back(c["s"]);
    page().load(baseline(Value{{"answers", Value{{"ListServers", ok(list)}}}}));
    const Value got = rows();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Value& c = cases[i];
        Value want = J(R"({"cls": "browser__row srow", "playersCls": "srow__players", "tagsCls": "srow__tags",
                           "featured": false})");
        for (const char* k : {"ping", "pingCls", "region", "tags", "players", "featured", "name", "address"})
            if (c.contains(k)) want[k] = c[k];
        Value row = Value::object();
        for (auto it = want.begin(); it != want.end(); ++it) row[it.key()] = got[i][it.key()];
        EXPECT_JSON(row, want) << "case " << i << ": " << c["s"].dump();
    }
    page().expect(Value{{"count", std::to_string(cases.size()) + " servers"}});

    // The count's singular, and the empty list, by "servers" events.
    const Value events = Value::array({
        Value::array({Value::array({server()}), "1 server", nullptr}),
        Value::array({Value::array(), "0 servers", "No fireplaces lit. Try Refresh."}),
        Value::array({nullptr, "0 servers", "No fireplaces lit. Try Refresh."}),
        Value::array({servers(), "4 servers", nullptr}),
    });
    for (const Value& e : events) {
        page().emit("servers", e[0]);
        page().expect(Value{{"count", e[1]}, {"emptyLine", e[2]}, {"rows", e[0].is_null() ? 0 : e[0].size()}},
                      e[0].dump());
    }
}

TEST_F(PlayTest, ServerNamesAndAddressesWithMarkupShowLiterallyAndNeverRun) {
    const Value evil = Value::array({
        server(J(R"({"name": "<img src=x onerror=\"window.__pwned=1\">Bad & \"Co\" 'x'", "address": "<b>bold</b>&amp;"})")),
        server(J(R"({"name": "</div><script>window.__pwned=2</script>", "address": "a'b\"c"})")),
    });
    page().load(baseline(Value{{"answers", Value{{"ListServers", ok(evil)}}}}));
    Value shown = Value::array();
    for (const Value& r : rows()) shown.push_back(Value::array({r["name"], r["address"]}));
    Value want = Value::array();
    for (const Value& s : evil) want.push_back(Value::array({s["name"], s["address"]}));
    EXPECT_JSON(shown, want);
    const Value got = page().eval(R"JS(() => ({
      pwned: window.__pwned === undefined ? null : window.__pwned,
      injected: document.querySelectorAll("#server-list img, #server-list script, #server-list b").length,
      cells: Array.from(document.querySelectorAll("#server-list .srow")).map((r) => r.children.length),
    }))JS");
    EXPECT_JSON(got, J(R"({"pwned": null, "injected": 0, "cells": [5, 5]})"));
}

TEST_F(PlayTest, SelectingARowFillsTheAddressAServersEventClearsTheSelectionButNotTheField) {
    const Value list = servers();
    page().load(baseline());
    page().type("#input-server", "typed.example:1");
    page().click("#server-list .srow:nth-child(3)");
    page().expect(Value{{"selected", 2}, {"server", list[2]["address"]}});
    page().click("#server-list .srow:nth-child(1)");
    page().expect(Value{{"selected", 0}, {"server", list[0]["address"]}});
    EXPECT_EQ(page().eval("() => document.querySelectorAll('.srow.is-selected').length"), 1);
    Value rest = list;
    rest.erase(0);
    page().emit("servers", rest);
    page().expect(Value{{"selected", -1}, {"server", list[0]["address"]}, {"rows", 3}});
}

TEST_F(PlayTest, PlayWithoutAnAddressAnErrorTheFocusInTheFieldNoCall) {
    page().load(baseline());
    for (const std::string typed : {"", "   "}) {
        page().type("#input-server", typed);
        page().click("#btn-play");
        page().expect(J(R"({"status": "Enter a server address or pick one from the list.", "statusError": true,
                            "playDisabled": false, "hint": ""})"),
                      Value(typed).dump());
        EXPECT_EQ(page().eval("() => document.activeElement.id"), "input-server");
    }
    EXPECT_JSON(page().calls("Play"), Value::array());
}

TEST_F(PlayTest, PlayStartsFromTheButtonEnterInEitherFieldAndADoubleClickWithTrimmedValues) {
    const Value cases = Value::array({
        Value{{"how", "button"}, {"server", "  play.example:7777 "}, {"name", "  Elowen  "},
              {"want", J(R"(["play.example:7777", "Elowen"])")}},
        Value{{"how", "enter in address"}, {"server", "a.example:1"}, {"name", ""}, {"want", J(R"(["a.example:1", ""])")}},
        Value{{"how", "enter in name"}, {"server", "b.example:2"}, {"name", "Nova"}, {"want", J(R"(["b.example:2", "Nova"])")}},
        Value{{"how", "double click"}, {"server", "ignored.example:3"}, {"name", "Nova"},
              {"want", Value::array({servers()[1]["address"], "Nova"})}},
    });
    for (const Value& c : cases) {
        const std::string how = c["how"].get<std::string>();
        page().load(baseline(J(R"({"answers": {"Play": {"hold": true}, "GetProfile": {"value": {"display_name": "x"}}}})")));
        page().type("#input-server", c["server"].get<std::string>());
        page().type("#input-name", c["name"].get<std::string>());
        if (how == "button") page().click("#btn-play");
        if (how == "enter in address") page().press("#input-server", kEnter);
        if (how == "enter in name") page().press("#input-name", kEnter);
        if (how == "double click") page().dblclick("#server-list .srow:nth-child(2)");
        page().waitFor("() => window.fakeBridge.pending('Play') === 1", Value::array(), "Play");
        EXPECT_JSON(playArgs(), Value::array({c["want"]})) << how;
        page().expect(J(R"({"status": "Starting…", "statusError": false, "playDisabled": true, "refreshDisabled": true,
                            "hint": "In progress"})"),
                      how);
    }

    // Other keys do nothing.
    page().load(baseline(J(R"({"answers": {"Play": {"hold": true}}})")));
    page().type("#input-server", "c.example:4");
    page().press("#input-server", std::string("x") + kTab);
    page().press("#input-name", " ");
    page().settleTasks();
    EXPECT_JSON(page().calls("Play"), Value::array());
}

TEST_F(PlayTest, WhileBusyPlayEnterAndDoubleClicksDoNothingMoreAClickOnlySelects) {
    page().load(baseline(J(R"({"answers": {"Play": {"hold": true}}})")));
    page().click("#server-list .srow:nth-child(1)");
    page().click("#btn-play");
    page().waitFor("() => window.fakeBridge.pending('Play') === 1", Value::array(), "Play");
    page().press("#input-server", kEnter);
    page().press("#input-name", kEnter);
    page().dblclick("#server-list .srow:nth-child(3)");
    // The disabled button takes no click at all.
    page().eval("() => document.getElementById('btn-play').click()");
    page().click("#server-list .srow:nth-child(2)");
    page().settleTasks();
    EXPECT_EQ(page().calls("Play").size(), 1u);
    page().expect(Value{{"selected", 1}, {"server", servers()[1]["address"]}, {"playDisabled", true}, {"hint", "In progress"}});
}

TEST_F(PlayTest, APlayRunEventsWhilePlayRunsSuccessGameExit) {
    page().load(baseline(J(R"({"answers": {"Play": {"hold": true}}})")));
    page().click("#server-list .srow:nth-child(1)");
    page().click("#btn-play");
    page().waitFor("() => window.fakeBridge.pending('Play') === 1", Value::array(), "Play");

    // What the service sends while it serves the call, in its order.
    const Value steps = Value::array({
        Value::array({"status", merged(statusReady(), J(R"({"busy": true})")), J(R"({"status": "Starting…", "progress": "0%"})")}),
        Value::array({"progress", J(R"({"percent": 0, "status": "Checking install…"})"),
                      J(R"({"status": "Checking install…", "progress": "0%"})")}),
        Value::array({"progress", J(R"({"percent": 5, "status": "Checking for Orvex updates…"})"),
                      J(R"({"status": "Checking for Orvex updates…", "progress": "5%"})")}),
        Value::array({"progress", J(R"({"percent": 57, "status": "Downloading client files…"})"),
                      J(R"({"status": "Downloading client files…", "progress": "57%"})")}),
        Value::array({"progress", J(R"({"percent": 98, "status": "Launching Hogwarts Legacy via Steam…"})"),
                      J(R"({"status": "Launching Hogwarts Legacy via Steam…", "progress": "98%"})")}),
        Value::array({"status", merged(statusReady(), J(R"({"busy": false})")),
                      J(R"({"status": "Launching Hogwarts Legacy via Steam…", "progress": "98%"})")}),
    });
    for (const Value& s : steps) {
        page().emit(s[0].get<std::string>(), s[1]);
        page().expect(merged(s[2], J(R"({"statusError": false, "playDisabled": true})")), s[0].dump() + " " + s[1].dump());
    }
    page().settle("Play", ok(nullptr));
    page().waitFor("(t) => document.getElementById('status').textContent === t", Value::array({kPlaying}),
                   "the playing text");
    page().expect(J(R"({"statusError": false, "playDisabled": true, "refreshDisabled": true, "hint": "In progress",
                        "progress": "98%"})"));

    // While the game runs, a status event says so in the error style and the page stays busy.
    page().emit("status", merged(statusReady(), J(R"({"game_running": true})")));
    page().expect(J(R"({"status": "Hogwarts Legacy is already running.", "statusError": true, "playDisabled": true})"));

    page().emit("game-exited", nullptr);
    page().expect(merged(Value{{"status", kExited}},
                         J(R"({"statusError": false, "playDisabled": false, "refreshDisabled": false, "hint": "",
                               "progress": "0%"})")));
}

TEST_F(PlayTest, AFailedPlayShowsItsMessageAndReturnsThePageToIdle) {
    const std::string message = "Hogwarts Legacy is already running — close it first";
    Value play = J(R"({"events": [["progress", {"percent": 5, "status": "Checking for Orvex updates…"}]]})");
    play["error"] = message;
    page().load(baseline(Value{{"answers", Value{{"Play", play}}}}));
    page().type("#input-server", "hall.orvex.gg:7777");
    page().click("#btn-play");
    page().waitFor("() => window.fakeBridge.settledCount('Play') === 1", Value::array(), "Play");
    page().settleTasks();
    page().expect(merged(Value{{"status", message}},
                         J(R"({"statusError": true, "playDisabled": false, "refreshDisabled": false, "hint": "",
                               "progress": "0%"})")));
    // and a plain status afterwards clears the error style
    page().emit("status", statusReady());
    page().expect(Value{{"status", kReady}, {"statusError", false}});
}

TEST_F(PlayTest, StatusEventsTextsStylesBadgeAndVersion) {
    page().load(baseline());
    const Value cases = Value::array({
        Value::array({merged(statusReady(), J(R"({"game_found": false})")),
                      J(R"({"status": "Hogwarts Legacy not found. Install it via Steam.", "statusError": true})")}),
        Value::array({merged(statusReady(), J(R"({"game_running": true})")),
                      J(R"({"status": "Hogwarts Legacy is already running.", "statusError": true})")}),
        Value::array({merged(statusReady(), J(R"({"channel": "dev", "version": "0.1.0"})")),
                      merged(Value{{"status", kReady}}, J(R"({"statusError": false, "badge": "dev", "version": "v0.1.0"})"))}),
        Value::array({merged(statusReady(), J(R"({"channel": "", "version": ""})")),
                      J(R"({"badge": "release", "version": "v0.1.0"})")}),
        // not found comes before running
        Value::array({merged(statusReady(), J(R"({"game_found": false, "game_running": true})")),
                      J(R"({"status": "Hogwarts Legacy not found. Install it via Steam."})")}),
    });
    for (const Value& c : cases) {
        page().emit("status", c[0]);
        page().expect(c[1], c[0].dump());
    }

    // Busy: a plain status leaves the line alone.
    page().answer("Play", hold());
    page().type("#input-server", "x.example:1");
    page().click("#btn-play");
    page().emit("status", statusReady());
    page().expect(J(R"({"status": "Starting…", "statusError": false})"));
}

TEST_F(PlayTest, ProgressEventsSetTheTextAndAClampedBar) {
    page().load(baseline());
    for (const auto& [percent, width] : std::vector<std::pair<int, std::string>>{
             {42, "42%"}, {-5, "0%"}, {150, "100%"}, {100, "100%"}, {0, "0%"}}) {
        const std::string text = "step " + std::to_string(percent);
        page().emit("progress", Value{{"percent", percent}, {"status", text}});
        page().expect(Value{{"progress", width}, {"status", text}, {"statusError", false}}, std::to_string(percent));
    }
    // the bar is measured against the window's width
    // (the width eases there, and its transition may not have begun when the event is handled)
    page().emit("progress", J(R"({"percent": 50, "status": "half"})"));
    page().waitFor("() => document.getElementById('progressfill').getBoundingClientRect().width === 550", Value::array(),
                   "the bar at half the window's width (550 px)");
}

TEST_F(PlayTest, ProgressEventsWithBytesShowThemUnderTheBarInDecimalUnits) {
    page().load(baseline());
    const Value base = J(R"({"percent": 30, "status": "Downloading x.pak…"})");
    const Value cases = J(R"([
      [{"bytesDone": 84200000, "bytesTotal": 402000000, "speed": 11300000, "secondsLeft": 25}, "84.2 MB of 402 MB · 11.3 MB/s · 25 s left"],
      [{"bytesDone": 0, "bytesTotal": 999, "speed": 0}, "0 B of 999 B"],
      [{"bytesDone": 999960, "bytesTotal": 1500000000, "speed": 2048}, "1.0 MB of 1.5 GB · 2.0 kB/s"],
      [{"bytesDone": 5000, "bytesTotal": 10000, "speed": 500, "secondsLeft": 600}, "5.0 kB of 10.0 kB · 500 B/s · 10 min left"],
      [{"bytesDone": 1, "bytesTotal": 2, "speed": 1, "secondsLeft": 3725}, "1 B of 2 B · 1 B/s · 1 h 2 min left"],
      [{"bytesDone": 84200000, "bytesTotal": 402000000, "speed": 11300000, "retryIn": 4}, "84.2 MB of 402 MB · stalled — retrying in 4 s"],
      [{}, ""]
    ])");
    // The last: a step without bytes clears the line.
    for (const Value& c : cases) {
        page().emit("progress", merged(base, c[0]));
        const std::string want = c[1].get<std::string>();
        page().expect(Value{{"transfer", want}, {"status", base["status"]}, {"progress", "30%"}},
                      want.empty() ? "no bytes" : want);
    }
}

TEST_F(PlayTest, RefreshSuccessRendersTheAnswerFailureShowsTheMessageAroundTheListsEmptiness) {
    Value fresh = servers();
    fresh.erase(3);
    fresh.erase(2);
    const Value refreshed{{"events", Value::array({Value::array({"servers", fresh})})}, {"value", fresh}};
    page().load(baseline(Value{{"answers", Value{{"RefreshServers", refreshed}}},
                               {"queues", Value{{"RefreshServers", Value::array({hold()})}}}}));
    page().click("#server-list .srow:nth-child(3)");
    page().click("#btn-refresh");
    page().expect(J(R"({"status": "Refreshing server list…", "statusError": false})"));
    page().settle("RefreshServers", refreshed);
    page().waitFor("() => document.getElementById('status').textContent === 'Ready.'", Value::array(), "Ready.");
    page().expect(J(R"({"rows": 2, "count": "2 servers", "selected": -1, "statusError": false})"));
    EXPECT_JSON(page().calls("RefreshServers")[0]["args"], Value::array());

    page().answer("RefreshServers",
                  J(R"({"events": [["servers", null]], "error": "HTTP 503 for https://cdn.orvex.gg/servers.json"})"));
    page().click("#btn-refresh");
    page().waitFor("() => window.fakeBridge.settledCount('RefreshServers') === 2", Value::array(), "the failed refresh");
    page().settleTasks();
    page().expect(J(R"({"status": "Could not reach the server list (HTTP 503 for https://cdn.orvex.gg/servers.json).",
                        "statusError": true, "rows": 0, "count": "0 servers",
                        "emptyLine": "No fireplaces lit. Try Refresh."})"));

    // A successful refresh whose answer is null shows an empty list.
    page().answer("RefreshServers", ok(nullptr));
    page().click("#btn-refresh");
    page().waitFor("() => document.getElementById('status').textContent === 'Ready.'", Value::array(), "Ready.");
    page().expect(J(R"({"rows": 0, "count": "0 servers", "statusError": false})"));
}

}  // namespace
}  // namespace orvex::pagetest
