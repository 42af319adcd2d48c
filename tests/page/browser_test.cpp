// The server browser: search, filters, sorting, favourites, recent servers, measured pings and
// the drawing of long lists.
#include "harness.h"

#include <chrono>
#include <ctime>

namespace orvex::pagetest {
namespace {

// Starts from a plain server and lays the given fields over it. The defaults sit between the edges
// the filters test: 1 of 10 players is neither full nor empty, so a case that names no figures
// passes both. Unless a caller sets it, the id is "x" for every server, so rows made here are told
// apart by address or name, not by id.
Value server(const Value& over = Value::object()) {
    return merged(J(R"({"id": "x", "name": "Some Server", "address": "host.example:7777", "region": "EU West",
                        "tags": null, "max_players": 10, "players_online": 1, "ping_ms": 10, "featured": false})"),
                  over);
}

// Six servers with a spread of names, regions, tags and fill, in the service's order.
Value list() {
    Value out = Value::array();
    // Order and figures both carry meaning, because tests reach in by index and spell out the
    // expected names. Index 0 is full (64/64), index 3 is the server later taken off the list,
    // index 4 has no region, tags, players or ping, and index 5 has markup in its name. A change
    // here shifts the counts and orders expected further down.
    for (const char* over : {
             R"({"name": "The Great Hall", "address": "hall.orvex.gg:7777", "region": "EU West", "tags": ["Featured", "Roleplay"], "players_online": 64, "max_players": 64, "ping_ms": 23, "featured": true})",
             R"({"name": "Château Étoile", "address": "etoile.example.fr:7777", "region": "EU West", "tags": ["PvE"], "players_online": 30, "max_players": 40, "ping_ms": 31})",
             R"({"name": "Hogsmeade Nights", "address": "203.0.113.7:7777", "region": "US East", "tags": ["PvE", "Events"], "players_online": 27, "max_players": 32, "ping_ms": 64})",
             R"({"name": "Forbidden Forest", "address": "forest.example.net:7777", "region": "Asia Pacific", "tags": ["Hardcore"], "players_online": 12, "max_players": 40, "ping_ms": 148})",
             R"({"name": "Duelling Club", "address": "duel.example.org:7780", "region": "", "tags": null, "players_online": 0, "max_players": 16, "ping_ms": 0})",
             R"({"name": "<b>Bold</b> & Co", "address": "bold.example:1", "region": "US East", "tags": ["PvE"], "players_online": 3, "max_players": 8, "ping_ms": 90})"})
        out.push_back(server(J(over)));
    return out;
}

// Names all four fields even though nothing is set, since the tests compare the whole saved object
// and not just the field that changed.
Value noFilters() { return J(R"({"region": "", "hide_full": false, "hide_empty": false, "tags": []})"); }

// The caller's answers are laid over the ListServers one, so a test can add the answer to another
// call without repeating the list, or replace the list itself.
Value withList(const Value& answers = Value::object(), const Value& servers = list()) {
    return baseline(Value{{"answers", merged(Value{{"ListServers", ok(servers)}}, answers)}});
}

// The shape of a GetServerBrowser answer: what the service remembers between starts, apart from
// the server list, which comes from ListServers.
Value browserState(const Value& favourites, const Value& recent, const Value& filters) {
    return Value{{"favourites", favourites}, {"recent", recent}, {"filters", filters}};
}

Value namesOf(const Value& servers) {
    Value out = Value::array();
    for (const Value& s : servers) out.push_back(s["name"]);
    return out;
}

// Reads the browser back from the drawn page and from the calls the fake service recorded, so the
// tests check what is shown and asked for rather than the page's inner state.
class BrowserTest : public PageTest {
protected:
    // The rows as drawn, in order: name, address line, ping text and the states a player sees.
    Value rows() {
        // Document order is the order on screen. Long lists keep few rows in the document, so this
        // returns the drawn rows and not the whole list. Reading textContent gives a name such as
        // "<b>Bold</b> & Co" back literally, provided the page put it in as text. The address
        // comes from the region cell, which in the recent view also carries the time, as in
        // "host:7777 · 5 min ago".
        return page().eval(R"JS(() =>
          Array.from(document.querySelectorAll("#server-list .srow")).map((r) => ({
            name: r.querySelector(".srow__name").textContent,
            address: r.querySelector(".srow__region").textContent,
            players: r.querySelector(".srow__players").textContent,
            ping: r.querySelector(".srow__ping").textContent,
            fav: r.classList.contains("is-favourite"),
            offline: r.classList.contains("is-offline"),
          })))JS");
    }
    Value names() {
        Value out = Value::array();
        for (const Value& r : rows()) out.push_back(r["name"]);
        return out;
    }
    Value count() { return page().text("#server-count"); }
    // One entry per call, each being that call's argument array, so a single call with three
    // arguments compares as an array inside an array. A load starts the record afresh: the
    // favourites test loads twice and expects just the later call after the second load.
    Value argsOf(const std::string& op) {
        Value out = Value::array();
        for (const Value& c : page().calls(op)) out.push_back(c["args"]);
        return out;
    }
    // Setting a select's value from script fires no event, so the change has to be dispatched by
    // hand or the page would not notice the new view.
    void show(const std::string& which) {
        page().eval(R"JS((v) => {
          const s = document.getElementById("server-show");
          s.value = v;
          s.dispatchEvent(new Event("change"));
        })JS",
                    Value::array({which}));
    }
};

TEST_F(BrowserTest, TheSearchFiltersByNameAddressAndTagsAsThePlayerTypesFoldingCaseAndAccents) {
    page().load(withList());
    EXPECT_EQ(count(), "6 servers");
    // Each pair is the typed text and the names expected in the service's order. Folding works on
    // both sides: "CHATEAU etoile" finds the accented name, and so does "étoile" typed with its
    // accent. "pve" occurs in no name or address, so its three hits come from the tags alone.
    const Value cases = Value::array({
        Value::array({"hogs", J(R"(["Hogsmeade Nights"])")}),
        Value::array({"CHATEAU etoile", J(R"(["Château Étoile"])")}),
        Value::array({"étoile", J(R"(["Château Étoile"])")}),
        Value::array({"203.0.113", J(R"(["Hogsmeade Nights"])")}),
        Value::array({"pve", J(R"(["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"])")}),
        Value::array({"<b>", J(R"(["<b>Bold</b> & Co"])")}),
        Value::array({"no such server", Value::array()}),
        Value::array({"", namesOf(list())}),
    });
    for (const Value& c : cases) {
        const std::string typed = c[0].get<std::string>();
        // The page is not reloaded between cases, so each text has to replace the one before it.
        // The last case is empty and must bring all six servers back.
        page().type("#server-search", typed);
        EXPECT_JSON(names(), c[1]) << typed;
        // The total stands alone while nothing is typed. Otherwise the hits come first: "pve"
        // gives "3 of 6 servers", and a search without a hit gives "0 of 6 servers".
        EXPECT_EQ(count(), typed.empty() ? "6 servers" : std::to_string(c[1].size()) + " of 6 servers") << typed;
    }
    // Typed once more because the last case left the search box empty.
    page().type("#server-search", "no such server");
    EXPECT_EQ(page().text("#server-list .empty"), "No servers match.");
    // The search is not a setting: nothing is saved for it.
    EXPECT_EQ(page().calls("SetServerFilters").size(), 0u);
}

// A list that has only just arrived (its entries, search texts and filter choices still to be made
// in the tasks after its drawing, save those of the rows drawn) answers a search, a filter and a
// sort at once all the same. Thirty full servers stand before the six, so most rows are not drawn.
TEST_F(BrowserTest, AListJustArrivedAnswersASearchAFilterAndASortAtOnce) {
    Value servers = Value::array();
    // The fillers are full at 4 of 4 and have no tags, which settles each case's figures. "PVE"
    // skips all thirty, leaving 3 of 36. Hiding full servers drops them and The Great Hall, 36 -
    // 31 = 5. Sorted by players, four servers with 12 or more come before any filler with 4.
    for (int i = 1; i <= 30; ++i)
        servers.push_back(server(Value{{"name", "Filler " + std::to_string(i)},
                                       {"address", "filler-" + std::to_string(i) + ".example:7777"},
                                       {"players_online", 4},
                                       {"max_players", 4}}));
    for (const Value& s : list()) servers.push_back(s);
    struct Case {
        const char* what;
        const char* act;  // done in the same task as the list's arrival
        Value first;      // the first rows shown, up to four
        const char* count;
    };
    const std::vector<Case> cases = {
        {"search", "const s = document.getElementById('server-search'); s.value = 'PVE'; "
                   "s.dispatchEvent(new Event('input', { bubbles: true }));",
         J(R"(["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"])"), "3 of 36 servers"},
        {"hide full", "document.getElementById('filter-full').click();",
         J(R"(["Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "Duelling Club"])"), "5 of 36 servers"},
        {"sort by players", "document.querySelector('.browser__sort[data-sort=\"players\"]').click();",
         J(R"(["The Great Hall", "Château Étoile", "Hogsmeade Nights", "Forbidden Forest"])"), "36 servers"},
    };
    for (const Case& c : cases) {
        // A fresh load for each case keeps the search, filter or sort of the previous one from
        // leaking in. It starts with the six servers, and the list of 36 then replaces them
        // through the event.
        page().load(withList());
        // The arrival, the action and the reading share one script call, so no timer or queued
        // task of the page can run between them. Splitting this into several calls would give the
        // deferred work time to finish, and the test would no longer cover the early state. The
        // action is spliced in as source, so it has to be complete statements.
        const Value got = page().eval(std::string(R"JS((servers) => {
          window.fakeBridge.emit("servers", servers);
          )JS") + c.act + R"JS(
          return { first: Array.from(document.querySelectorAll("#server-list .srow__name"), (n) => n.textContent).slice(0, 4),
            count: document.getElementById("server-count").textContent };
        })JS",
                                      Value::array({servers}));
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the commas inside the initializer would otherwise split it into several macro arguments.
        EXPECT_JSON(got, (Value{{"first", c.first}, {"count", c.count}})) << c.what;
        // The same rows are checked again after the deferred work, which must not undo or reorder
        // what the early answer showed.
        page().settleTasks();
        Value first = Value::array();
        for (const Value& n : names())
            if (first.size() < 4) first.push_back(n);
        EXPECT_JSON(first, c.first) << c.what << ", once the list's tasks are done";
    }
}

TEST_F(BrowserTest, FiltersByRegionFullnessAndTagCombineAreSavedAndComeBackAtTheNextStart) {
    page().load(withList());
    // Each step holds the control, its value, the whole filter object expected to be saved and the
    // names left. The steps build on each other. EU West leaves two servers, hiding full ones
    // drops The Great Hall (64/64), clearing the region brings the others back, hiding empty ones
    // drops Duelling Club (0/16), and the tag then drops Forbidden Forest.
    const Value steps = Value::array({
        Value::array({"#filter-region", "EU West", merged(noFilters(), J(R"({"region": "EU West"})")),
                      J(R"(["The Great Hall", "Château Étoile"])")}),
        Value::array({"#filter-full", true, merged(noFilters(), J(R"({"region": "EU West", "hide_full": true})")),
                      J(R"(["Château Étoile"])")}),
        Value::array({"#filter-region", "", merged(noFilters(), J(R"({"hide_full": true})")),
                      J(R"(["Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "Duelling Club", "<b>Bold</b> & Co"])")}),
        Value::array({"#filter-empty", true, merged(noFilters(), J(R"({"hide_full": true, "hide_empty": true})")),
                      J(R"(["Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "<b>Bold</b> & Co"])")}),
        Value::array({"#filter-tag", "PvE", merged(noFilters(), J(R"({"hide_full": true, "hide_empty": true, "tags": ["PvE"]})")),
                      J(R"(["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"])")}),
    });
    for (const Value& s : steps) {
        const std::string what = s[0].get<std::string>() + " " + s[1].dump();
        // A boolean marks a checkbox, which is clicked and so toggled; the value true is not
        // written to it. It works because each box is used once, starting unticked. Selects get
        // their value and a change event by hand.
        page().eval(R"JS((c, v) => {
          const e = document.querySelector(c);
          if (typeof v === "boolean") e.click();
          else {
            e.value = v;
            e.dispatchEvent(new Event("change", { bubbles: true }));
          }
        })JS",
                    Value::array({s[0], s[1]}));
        page().settleTasks();
        EXPECT_JSON(names(), s[3]) << what;
        // The newest call is the one compared. Every save sends the complete filters, so fields
        // set in earlier steps must still be in it.
        const Value saved = page().calls("SetServerFilters");
        ASSERT_FALSE(saved.empty()) << what;
        EXPECT_JSON(saved.back()["args"], Value::array({s[2]})) << what;
    }
    EXPECT_EQ(count(), "3 of 6 servers");
    // The region and tag choices are those the list offers, sorted.
    const Value choices = page().eval(R"JS(() => ["#filter-region", "#filter-tag"].map((c) =>
      Array.from(document.querySelector(c).options).map((o) => o.textContent)))JS");
    EXPECT_JSON(choices, J(R"([["Any region", "Asia Pacific", "EU West", "US East"],
                               ["Any tag", "Events", "Featured", "Hardcore", "PvE", "Roleplay"]])"));

    // The next start reads them back from the service and shows them on the controls.
    const Value remembered = J(R"({"region": "US East", "hide_full": false, "hide_empty": true, "tags": ["PvE"]})");
    // Of the two US East servers, Hogsmeade Nights (27/32) and "<b>Bold</b> & Co" (3/8), both have
    // players and the PvE tag, so the remembered filters leave exactly these. Nothing is clicked
    // before the check: the filters must apply from the start.
    page().load(withList(Value{{"GetServerBrowser", ok(browserState(Value::array(), Value::array(), remembered))}}));
    EXPECT_JSON(names(), J(R"(["Hogsmeade Nights", "<b>Bold</b> & Co"])"));
    EXPECT_JSON(page().eval(R"JS(() => [document.getElementById("filter-region").value, document.getElementById("filter-tag").value,
      document.getElementById("filter-full").checked, document.getElementById("filter-empty").checked])JS"),
                J(R"(["US East", "PvE", false, true])"));
    EXPECT_EQ(count(), "2 of 6 servers");

    // A failed save says so; the filter still applies.
    page().answer("SetServerFilters", fail("could not save the settings"));
    page().click("#filter-region");
    page().eval(R"JS(() => {
      const e = document.getElementById("filter-region");
      e.value = "";
      e.dispatchEvent(new Event("change", { bubbles: true }));
    })JS");
    page().settleTasks();
    EXPECT_JSON(page().status(), J(R"({"text": "could not save the settings", "error": true})"));
    EXPECT_JSON(names(), J(R"(["Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co"])"));
}

TEST_F(BrowserTest, ColumnTitlesSortByClickAndByKeyboardTheSecondReversesTheThirdRestores) {
    page().load(withList());
    const Value service = namesOf(list());
    EXPECT_JSON(names(), service) << "the service's order by default";
    const Value byPlayers = J(R"(["The Great Hall", "Château Étoile", "Hogsmeade Nights", "Forbidden Forest", "<b>Bold</b> & Co", "Duelling Club"])");
    // Duelling Club reports a ping of 0, which counts as no figure and not as the fastest, so it
    // comes last after 23, 31, 64, 90 and 148.
    const Value byPing = J(R"(["The Great Hall", "Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co", "Forbidden Forest", "Duelling Club"])");
    Value reversed = Value::array();
    // No two servers have the same player count, so the ascending order is the exact reverse. Ping
    // cannot be turned round this way because the server without a figure stays last, so that
    // order is written out below.
    for (auto it = byPlayers.rbegin(); it != byPlayers.rend(); ++it) reversed.push_back(*it);
    // The steps run on one page, so the state carries over: the third click on Players restores
    // the service's order and removes the label, hence the null. Players starts descending, the
    // other columns ascending. Region follows a sort by name, yet The Great Hall still precedes
    // Château Étoile within EU West: ties fall back to the service's order and not to the previous
    // sort. The empty region goes last.
    const Value steps = Value::array({
        Value::array({"players", "click", byPlayers, "Players, sorted descending"}),
        Value::array({"players", "click", reversed, "Players, sorted ascending"}),
        Value::array({"players", "click", service, nullptr}),
        Value::array({"ping", "enter", byPing, "Ping, sorted ascending"}),
        // a server without a figure stays last either way
        Value::array({"ping", "space", J(R"(["Forbidden Forest", "<b>Bold</b> & Co", "Hogsmeade Nights", "Château Étoile", "The Great Hall", "Duelling Club"])"),
                      "Ping, sorted descending"}),
        Value::array({"name", "click", J(R"(["<b>Bold</b> & Co", "Château Étoile", "Duelling Club", "Forbidden Forest", "Hogsmeade Nights", "The Great Hall"])"),
                      "Server, sorted ascending"}),
        Value::array({"region", "click", J(R"(["Forbidden Forest", "The Great Hall", "Château Étoile", "Hogsmeade Nights", "<b>Bold</b> & Co", "Duelling Club"])"),
                      "Region, sorted ascending"}),
    });
    for (const Value& s : steps) {
        const std::string key = s[0].get<std::string>();
        const std::string how = s[1].get<std::string>();
        const std::string css = ".browser__sort[data-sort=\"" + key + "\"]";
        if (how == "click") page().click(css);
        else page().press(css, how == "enter" ? kEnter : " ");
        EXPECT_JSON(names(), s[2]) << key << " " << how;
        // The label says in words how the column is sorted. getAttribute returns null when the
        // attribute is absent, which is what a column no longer sorted must give.
        EXPECT_EQ(page().eval("(c) => document.querySelector(c).getAttribute('aria-label')", Value::array({css})), s[3])
            << key << " " << how;
    }
    // The head keeps its titles.
    std::string head = page().text(".browser__head").get<std::string>();
    // Trims the white space around the titles. A text of nothing but white space is emptied by the
    // first erase, and the second then starts at npos + 1, which is 0, and does no harm.
    head.erase(0, head.find_first_not_of(" \n\t"));
    head.erase(head.find_last_not_of(" \n\t") + 1);
    EXPECT_EQ(head, "ServerRegionPlayersPingTags");
}

TEST_F(BrowserTest, AStarPinsAServerFirstAFavouriteTheListNoLongerHoldsStaysOfflineWithItsAddress) {
    const Value all = list();
    const Value forest = all[3];
    // The favourites as the service would return them after the star is clicked: the full list
    // with address and name, not just the entry that changed.
    const Value pinned = Value::array({Value{{"address", forest["address"]}, {"name", forest["name"]}}});
    Value withoutForest = all;
    withoutForest.erase(3);
    page().load(withList(Value{{"SetFavourite", ok(pinned)}}));
    // The index is the server's place in the list, not its place on screen. The same selector
    // therefore still finds this star after the row has moved to the top.
    const std::string star = ".srow__fav[data-index=\"3\"]";
    EXPECT_JSON(page().eval(R"JS((c) => {
      const b = document.querySelector(c);
      return [b.tagName, b.getAttribute("aria-label"), b.getAttribute("aria-pressed")];
    })JS",
                            Value::array({star})),
                J(R"(["BUTTON", "Favourite Forbidden Forest", "false"])"));
    // Each star stands level with its row, also once the rows grow on a handheld's screen.
    EXPECT_EQ(page().eval(R"JS(() => Array.from(document.querySelectorAll(".srow__fav")).every((b) => {
      const row = document.getElementById("srow-" + b.dataset.index).getBoundingClientRect();
      const r = b.getBoundingClientRect();
      return Math.abs(r.top - row.top) < 1 && Math.abs(r.bottom - row.bottom) < 1;
    }))JS"),
              true)
        << "stars level with their rows";
    // Compares the tops alone, within a pixel, and is polled because the stars follow the new row
    // height some time after the class changes. Stars and rows are placed separately, so a change
    // in row height has to reach both.
    const char* const starsLevel = R"JS(() => Array.from(document.querySelectorAll(".srow__fav")).every((b) =>
      Math.abs(b.getBoundingClientRect().top - document.getElementById("srow-" + b.dataset.index).getBoundingClientRect().top) < 1))JS";
    page().eval("() => document.documentElement.classList.add('gamescope')");
    page().waitFor(starsLevel, Value::array(), "the stars to follow the taller rows");
    page().eval("() => document.documentElement.classList.remove('gamescope')");
    page().waitFor(starsLevel, Value::array(), "the stars to follow the rows back");
    page().click(star);
    page().waitFor("() => document.querySelector('#srow-3.is-favourite')", Value::array(), "the row to be pinned");
    EXPECT_JSON(argsOf("SetFavourite"), Value::array({Value::array({forest["address"], forest["name"], true})}));
    EXPECT_EQ(names()[0], "Forbidden Forest") << "favourites stand first";
    EXPECT_EQ(page().eval("(c) => document.querySelector(c).getAttribute('aria-pressed')", Value::array({star})), "true");

    // A sort keeps favourites first too.
    page().click(".browser__sort[data-sort=\"name\"]");
    // By name alone Forbidden Forest would come fourth. As a favourite it stays first, and the
    // rest follow in name order from "<b>Bold</b> & Co".
    const Value sorted = names();
    EXPECT_JSON(Value::array({sorted[0], sorted[1]}), J(R"(["Forbidden Forest", "<b>Bold</b> & Co"])"));
    // The second and third clicks on the title pass through descending and back to the service's
    // order, so the checks that follow are not made on a sorted list.
    page().click(".browser__sort[data-sort=\"name\"]");
    page().click(".browser__sort[data-sort=\"name\"]");

    // A reload of the list without the server: it stays, offline, and can still be chosen.
    const std::string evilName = "<img src=x onerror=\"window.__pwned=1\">Old";
    // The list now holds five servers, but the count stays at six because the missing favourite is
    // still shown. Its address and name come from the favourites, as the list no longer has them.
    page().emit("servers", withoutForest);
    page().settleTasks();
    Value shown = rows();
    EXPECT_JSON(shown[0], (Value{{"name", "Forbidden Forest"}, {"address", forest["address"]}, {"players", "Offline"},
                                 {"ping", "—"}, {"fav", true}, {"offline", true}}));
    EXPECT_EQ(count(), "6 servers");
    page().click("#server-list .srow:nth-child(1)");
    EXPECT_EQ(page().value("#input-server"), forest["address"]);

    // The next start finds favourites through the service, named as they were saved, as text.
    Value favourites = pinned;
    // A second favourite outside the list, so the order of two offline rows is covered too: they
    // stand in the order in which they were saved.
    favourites.push_back(Value{{"address", "gone.example:1"}, {"name", evilName}});
    page().load(withList(Value{{"GetServerBrowser", ok(browserState(favourites, Value::array(), noFilters()))}},
                         withoutForest));
    shown = rows();
    ASSERT_GE(shown.size(), 2u);
    EXPECT_JSON((Value::array({Value::array({shown[0]["name"], shown[0]["address"], shown[0]["offline"]}),
                               Value::array({shown[1]["name"], shown[1]["address"], shown[1]["offline"]})})),
                (Value::array({Value::array({"Forbidden Forest", forest["address"], true}),
                               Value::array({evilName, "gone.example:1", true})})));
    EXPECT_EQ(page().eval("() => (window.__pwned === undefined ? 0 : 1) + document.querySelectorAll('#server-list img').length"),
              0);

    // Unpinning by the keyboard: F on the focused row.
    page().answer("SetFavourite", ok(Value::array({Value{{"address", "gone.example:1"}, {"name", evilName}}})));
    // The five listed servers take indexes 0 to 4 and the offline favourites come after them, so
    // Forbidden Forest is 5 although it is drawn first. Once it is unpinned nothing holds it any
    // more, and the count is five listed plus one offline favourite, 6.
    page().eval("() => document.getElementById('srow-5').focus()");
    page().press("#srow-5", "f");
    page().waitFor("() => document.querySelector('#server-list .srow .srow__name').textContent.endsWith('Old')",
                   Value::array(), "the offline row to go");
    EXPECT_JSON(argsOf("SetFavourite"), Value::array({Value::array({forest["address"], "Forbidden Forest", false})}));
    EXPECT_EQ(names()[0], evilName);
    EXPECT_EQ(count(), "6 servers");

    // Only favourites, on request.
    show("favourites");
    EXPECT_JSON(names(), Value::array({evilName}));
    EXPECT_EQ(count(), "1 of 6 servers");
}

TEST_F(BrowserTest, RecentlyPlayedListsTheLastServersNewestFirstWithWhen) {
    // Gives the UTC time a number of minutes ago as text ending in Z. Counting back from the
    // present keeps the expected wording stable whenever the test runs: 5 gives "5 min ago", 180
    // gives "3 h ago" and 60 * 24 * 2 gives "2 d ago".
    const auto ago = [](int minutes) {
        const std::time_t t = std::time(nullptr) - minutes * 60;
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(text);
    };
    const Value all = list();
    // Newest first, as the view shows them. The middle entry has no name and is not in the list,
    // so its address serves as its name and it counts as offline; the other two are matched to
    // listed servers by address.
    const Value recent = Value::array({
        Value{{"address", all[2]["address"]}, {"name", all[2]["name"]}, {"played_at", ago(5)}},
        Value{{"address", "typed.example:9"}, {"played_at", ago(180)}},
        Value{{"address", all[0]["address"]}, {"name", all[0]["name"]}, {"played_at", ago(60 * 24 * 2)}},
    });
    page().load(withList(Value{{"GetServerBrowser", ok(browserState(Value::array(), recent, noFilters()))}}));
    EXPECT_EQ(count(), "6 servers") << "a recent server the list lacks shows only among the recent ones";
    show("recent");
    Value got = Value::array();
    for (const Value& r : rows()) got.push_back(Value::array({r["name"], r["address"], r["offline"]}));
    EXPECT_JSON(got, (Value::array({
                         Value::array({"Hogsmeade Nights", all[2]["address"].get<std::string>() + " · 5 min ago", false}),
                         Value::array({"typed.example:9", "typed.example:9 · 3 h ago", true}),
                         Value::array({"The Great Hall", all[0]["address"].get<std::string>() + " · 2 d ago", false}),
                     })));
    // The total grows to 7 in this view: the six listed servers and the one known just from having
    // been played.
    EXPECT_EQ(count(), "3 of 7 servers");
}

TEST_F(BrowserTest, PingsAreTheServersFigureUntilThisMachinesMeasurementForTheRowsInSightArrives) {
    const Value all = list();
    page().load(withList());
    page().waitFor("() => window.fakeBridge.calls('MeasurePings').length > 0", Value::array(),
                   "a measurement to be asked for");
    Value addresses = Value::array();
    for (const Value& s : all) addresses.push_back(s["address"]);
    // The call takes one argument, the array of addresses, so the expected value has an array
    // within the argument array. All six rows fit in view, and they are asked for in list order,
    // including the one without a figure.
    EXPECT_JSON(page().calls("MeasurePings")[0]["args"], Value::array({addresses}));
    // Collects everything that tells a listed figure from a measured one. The word beside it is
    // generated by the style sheet, so textContent lacks it and it has to be read from the ::after
    // style, which returns it with its quotation marks.
    const auto cell = [&] {
        return page().eval(R"JS(() => {
          const c = document.querySelector("#srow-0 .srow__ping");
          return [c.textContent, c.className, c.title, getComputedStyle(c, "::after").content];
        })JS");
    };
    EXPECT_JSON(cell(), J(R"(["23 ms", "srow__ping srow__ping--ok", "The server's own figure", "\"listed\""])"));
    page().emit("server-ping", Value{{"address", all[0]["address"]}, {"ping_ms", 97}});
    // A null figure means the server did not answer. The cell keeps the listed 31 ms, and the
    // address still counts as dealt with when the view is opened again.
    page().emit("server-ping", Value{{"address", all[1]["address"]}, {"ping_ms", nullptr}});
    EXPECT_JSON(cell(), J(R"(["97 ms", "srow__ping srow__ping--bad is-measured", "Measured from this machine", "\"measured\""])"));
    EXPECT_EQ(page().text("#srow-1 .srow__ping"), "31 ms") << "no answer: the server's figure stands";

    // Leaving the view stops what is left; coming back asks only for what has no figure yet.
    page().click(".nav[data-nav=\"settings\"]");
    page().waitFor("() => { const c = window.fakeBridge.calls('MeasurePings'); return c[c.length - 1].args[0].length === 0; }",
                   Value::array(), "an empty ask");
    page().click(".nav[data-nav=\"play\"]");
    page().waitFor("() => window.fakeBridge.calls('MeasurePings').at(-1).args[0].length > 0", Value::array(), "a new ask");
    // Starts at 2 because the first server got a figure and the second an answer without one;
    // neither is asked for again. The other four never had an answer before the view was left.
    Value rest = Value::array();
    for (size_t i = 2; i < all.size(); ++i) rest.push_back(all[i]["address"]);
    EXPECT_JSON(page().calls("MeasurePings").back()["args"], Value::array({rest}));
}

TEST_F(BrowserTest, AListOf5000ServersDrawsOnlyTheRowsInSightAndKeepsTheKeyboardAndSelectionWorking) {
    Value many = Value::array();
    for (int i = 0; i < 5000; ++i)
        many.push_back(server(Value{{"id", "s" + std::to_string(i)},
                                    {"name", "Server " + std::to_string(i)},
                                    {"address", "10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ":7777"},
                                    {"players_online", 5000 - i}}));
    page().load(withList(Value::object(), many));
    EXPECT_EQ(count(), "5000 servers");
    // The number of drawn rows says nothing about the list's length, so the size announced to
    // screen readers is read as well and must be the full 5000. At least one row has to be drawn,
    // or reading rows[0] fails.
    const auto state = [&] {
        return page().eval(R"JS(() => {
          const list = document.getElementById("server-list");
          const rows = list.querySelectorAll(".srow");
          return { drawn: rows.length, focus: document.activeElement.id, selected: document.querySelector(".srow.is-selected")?.id || null,
            address: document.getElementById("input-server").value, setsize: rows[0].getAttribute("aria-setsize") };
        })JS");
    };
    const Value first = state();
    const int drawn = first["drawn"].get<int>();
    // A loose range, since the exact number depends on the row height and the window. It rules out
    // both an almost empty list and one that draws far more than is in sight.
    EXPECT_TRUE(drawn > 5 && drawn < 60) << "drawn " << drawn;
    EXPECT_EQ(first["setsize"], "5000");
    // A taller window shows more rows at once: they are drawn as soon as the list has its size.
    page().resizeViewport(kWidth, kHeight + 320);
    // Looks at what is actually painted just above the lower edge, so rows that exist but lie
    // elsewhere do not count. The window then returns to its usual size for the rest of the test.
    page().waitFor(R"JS(() => {
      const view = document.querySelector(".browser__scroll").getBoundingClientRect();
      const bottom = document.elementFromPoint(view.left + view.width / 2, view.bottom - 4);
      return !!(bottom && bottom.closest(".srow"));
    })JS",
                   Value::array(), "a row at the bottom of the taller list");
    page().resizeViewport(kWidth, kHeight);
    page().eval("() => document.getElementById('srow-0').focus()");
    page().pressFocused("\uE010");  // End
    const Value atEnd = state();
    // The drawn count is taken from the new state itself because it may differ at the end of the
    // list. Everything else must match: focus, selection and address move together to the last
    // server, although its row did not exist before the key was pressed.
    EXPECT_JSON(atEnd, merged(first, Value{{"drawn", atEnd["drawn"]},
                                           {"focus", "srow-4999"},
                                           {"selected", "srow-4999"},
                                           {"address", many[4999]["address"]}}));
    page().pressFocused("\uE013");  // Up
    EXPECT_EQ(state()["selected"], "srow-4998");
    // Scrolled by a lot, then a little either way, the drawn rows are consecutive servers in
    // order, the middle of the view shows one, and each star stands level with its row.
    const auto drawnRows = [&] {
        return page().eval(R"JS(() => {
          const nums = Array.from(document.querySelectorAll("#server-list .srow"), (r) => Number(r.querySelector(".srow__name").textContent.split(" ")[1]));
          const view = document.querySelector(".browser__scroll").getBoundingClientRect();
          const middle = document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2);
          return { consecutive: nums.every((n, k) => k === 0 || n === nums[k - 1] + 1), middle: !!(middle && middle.closest(".srow")),
            level: Array.from(document.querySelectorAll(".srow__fav")).every((b) => Math.abs(b.getBoundingClientRect().top -
              document.getElementById("srow-" + b.dataset.index).getBoundingClientRect().top) < 1) };
        })JS");
    };
    // The second callback runs in the frame after the first, so a full frame has been handled
    // before the test goes on. The driver passes its completion callback as the last argument, and
    // the call returns once that is invoked.
    const auto twoFrames = [&] {
        page().driver().executeAsync("const done = arguments[arguments.length - 1];"
                                     "requestAnimationFrame(() => requestAnimationFrame(done));");
    };
    // The distances add up. The first jump leaves all the drawn rows behind, so they must be made
    // anew; the two short ones move within or just past them, once in each direction.
    for (const int by : {-150000, -130, 70}) {
        page().eval("(d) => { document.querySelector('.browser__scroll').scrollTop += d; }", Value::array({by}));
        twoFrames();
        EXPECT_JSON(drawnRows(), J(R"({"consecutive": true, "middle": true, "level": true})")) << "scrolled by " << by;
    }
    // A search that gives every drawn row another server: once the next frames are drawn, every
    // row shows its server (a row outside the view may wait one frame to be laid out, no longer).
    page().eval("() => { document.querySelector('.browser__scroll').scrollTop = 0; }");
    // The typed text is matched as one phrase. Server 0 is no hit although its address contains a
    // 1, so the first row must change from Server 0 to Server 1. The list is scrolled to the top
    // beforehand so that the first drawn row is the first hit.
    page().type("#server-search", "server 1");
    twoFrames();
    EXPECT_JSON(page().eval(R"JS(() => {
      const rows = Array.from(document.querySelectorAll("#server-list .srow"));
      return { first: rows[0].querySelector(".srow__name").textContent, rows: rows.length > 5,
        laidOut: rows.every((r) => getComputedStyle(r).contentVisibility !== "hidden" &&
          r.querySelector(".srow__name").getBoundingClientRect().height > 0) };
    })JS"),
                J(R"({"first": "Server 1", "rows": true, "laidOut": true})"));
    page().type("#server-search", "server 4242");
    EXPECT_JSON(names(), J(R"(["Server 4242"])"));
    EXPECT_EQ(count(), "1 of 5000 servers");
}

// What a player sees: favourites pinned first (one offline), a search under way, filters set.
TEST_F(BrowserTest, ScreenshotsOfTheBrowserWithFavouritesASearchAndFilters) {
    const Value base = list();
    Value servers = base;
    for (const char* over : {
             R"({"name": "Ravenclaw Tower", "address": "tower.example.eu:7777", "region": "EU West", "tags": ["PvE", "Roleplay"], "players_online": 18, "max_players": 48, "ping_ms": 41})",
             R"({"name": "Hufflepuff Hollow", "address": "hollow.example.eu:7777", "region": "EU North", "tags": ["Casual", "PvE"], "players_online": 9, "max_players": 24, "ping_ms": 52})",
             R"({"name": "Slytherin Dungeons", "address": "dungeons.example.com:7777", "region": "US West", "tags": ["PvP"], "players_online": 33, "max_players": 40, "ping_ms": 112})"})
        servers.push_back(server(J(over)));
    // One favourite is in the list and one is not, so the picture shows a pinned row of each kind.
    // The two measurements sent below leave the other rows with the listed figure, so both kinds
    // of ping appear as well.
    const Value favourites = Value::array({Value{{"address", base[2]["address"]}, {"name", base[2]["name"]}},
                                           J(R"({"address": "old-keep.example:7777", "name": "The Old Keep"})")});
    page().load(withList(Value{{"GetServerBrowser", ok(browserState(favourites, Value::array(), noFilters()))}}, servers));
    page().emit("server-ping", Value{{"address", base[0]["address"]}, {"ping_ms", 18}});
    page().emit("server-ping", Value{{"address", base[2]["address"]}, {"ping_ms", 71}});
    page().click("#server-list .srow:nth-child(2)");
    page().screenshot("browser-favourites");
    // Search, region and hide-full together leave Château Étoile (30/40) and Ravenclaw Tower
    // (18/48), in that order once sorted by players. The favourites drop out as well: being pinned
    // does not exempt a server from the search or the filters.
    page().type("#server-search", "pve");
    page().eval(R"JS(() => {
      const r = document.getElementById("filter-region");
      r.value = "EU West";
      r.dispatchEvent(new Event("change"));
      document.getElementById("filter-full").click();
    })JS");
    page().click(".browser__sort[data-sort=\"players\"]");
    page().screenshot("browser-search-filters");
}

}  // namespace
}  // namespace orvex::pagetest
