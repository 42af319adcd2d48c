// What the player sees: screenshots of every view and overlay (saved as test artefacts for a
// person to look at), the few measurements a fault could hide behind, the faces, and the rule
// that the page asks nothing of any origin but its own.
#include "harness.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <regex>
#include <set>

namespace orvex::pagetest {
namespace {

Value faces() {
    return J(R"([
      ["Cormorant Garamond", "normal", 400], ["Cormorant Garamond", "normal", 500], ["Cormorant Garamond", "normal", 600],
      ["Cormorant Garamond", "normal", 700], ["Cormorant Garamond", "italic", 500],
      ["Cinzel", "normal", 400], ["Cinzel", "normal", 500], ["Cinzel", "normal", 600],
      ["Inter", "normal", 400], ["Inter", "normal", 500], ["Inter", "normal", 600], ["Inter", "normal", 700]
    ])");
}

class LookTest : public PageTest {
protected:
    void fontsReady() {
        page().waitFor("() => document.fonts.status === 'loaded'", Value::array(), "the faces", 10000);
    }
    Value box(const std::string& css) {
        return page().eval(R"JS((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return { x: r.x, y: r.y, w: r.width, h: r.height };
        })JS",
                           Value::array({css}));
    }
    // What runs on the page now: the name of each running animation, or the property of a transition.
    Value moving() {
        return page().eval(R"JS(() =>
          document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName || a.transitionProperty))JS");
    }
    // The animations alone, without the short transitions a click or a change of state starts.
    Value animating() {
        return page().eval(R"JS(() =>
          document.getAnimations().filter((a) => a.playState === "running" && a.animationName).map((a) => a.animationName))JS");
    }
    static bool holds(const Value& list, const std::string& name) {
        return std::find(list.begin(), list.end(), Value(name)) != list.end();
    }
};

TEST_F(LookTest, ScreenshotsOfEveryViewAndOverlay) {
    std::vector<fs::path> shots;
    const auto shot = [&](const std::string& name) { shots.push_back(page().screenshot(name)); };

    page().load(baseline(Value{{"answers", Value{{"GetLastServer", ok(servers()[1]["address"])}}}}));
    fontsReady();
    page().click("#server-list .srow:nth-child(2)");
    page().hover(".nav[data-nav=\"settings\"]");
    shot("01-play");

    page().answer("Play", hold());
    page().click("#btn-play");
    page().emit("progress", J(R"({"percent": 57, "status": "Downloading client files… 18 of 31"})"));
    page().hover(".browser__head");
    shot("02-play-busy");

    page().load(baseline(J(R"({"answers": {"ListServers": {"value": []}}})")));
    fontsReady();
    shot("03-play-loading");

    page().answer("RefreshServers",
                  J(R"({"events": [["servers", null]], "error": "could not reach Orvex CDN: connection refused"})"));
    page().click("#btn-refresh");
    page().waitFor("() => document.getElementById('status').classList.contains('is-error')", Value::array(), "the error");
    shot("04-play-refresh-failed");

    page().load(baseline(Value{{"answers", Value{{"GetSettings", ok(merged(settings(), J(R"({"channel": "staging"})")))},
                                                 {"GetStatus", ok(merged(statusReady(), J(R"({"channel": "staging"})")))}}}}));
    fontsReady();
    page().click(".nav[data-nav=\"settings\"]");
    page().waitFor("() => window.fakeBridge.settledCount('GetSettings') === 1", Value::array(), "GetSettings");
    page().settleTasks();
    page().hover(".channel:has(input[value=\"dev\"])");
    shot("05-settings");
    page().eval("() => { document.querySelector('.content').scrollTop = 10000; }");
    shot("06-settings-scrolled");

    page().load(baseline());
    fontsReady();
    page().click("#userchip");
    shot("07-account");
    page().eval("() => { document.querySelector('.content').scrollTop = 10000; }");
    shot("08-account-scrolled");

    page().load(baseline(J(R"({"answers": {"GetProfile": {"value": {}}, "GetLastPlayer": {"value": ""}}})")));
    fontsReady();
    page().type("#login-name", "Luna Vale");
    shot("09-signin");

    page().load(baseline());
    fontsReady();
    page().emit("update-available", update());
    shot("10-update");
    page().answer("ApplyUpdate", hold());
    page().click("#update-now");
    page().emit("progress", J(R"({"percent": 100, "status": "Update staged. Restart to apply."})"));
    shot("11-update-staged");

    for (const fs::path& p : shots) std::cout << "screenshot: " << p.string() << "\n";
}

TEST_F(LookTest, RegionsKeepTheirSizesOneViewAtATimeOverlaysCoverTheWindow) {
    page().load(baseline());
    EXPECT_JSON(page().eval("() => [innerWidth, innerHeight]"), Value::array({kWidth, kHeight}));
    const Value chip = box("#userchip");
    const Value sizes{{"titlebar", box(".titlebar")["h"]},
                      {"sidebar", box(".sidebar")["w"]},
                      {"shell", box(".shell")["h"]},
                      {"statusbar", box(".statusbar")["h"]},
                      {"statusbarTop", box(".statusbar")["y"]},
                      {"chipBottom", chip["y"].get<double>() + chip["h"].get<double>()},
                      {"title", page().eval("() => getComputedStyle(document.querySelector('.viewtitle')).fontSize")},
                      {"track", box("#progressbar")["w"]}};
    // Measures come as JSON numbers, whole or not; compared as numbers.
    const auto num = [](const Value& v) { return v.get<double>(); };
    EXPECT_EQ(num(sizes["titlebar"]), 40);
    EXPECT_EQ(num(sizes["sidebar"]), 196);
    EXPECT_EQ(num(sizes["shell"]), kHeight - 84);
    EXPECT_EQ(num(sizes["statusbar"]), 44);
    EXPECT_EQ(num(sizes["statusbarTop"]), kHeight - 44);
    EXPECT_EQ(num(sizes["chipBottom"]), kHeight - 44 - 12);
    EXPECT_EQ(sizes["title"], "28.6px");
    EXPECT_EQ(num(sizes["track"]), kWidth);

    for (const std::string view : {"play", "settings", "account"}) {
        page().click(".nav[data-nav=\"" + view + "\"]");
        const Value shown = page().eval(R"JS(() =>
          Array.from(document.querySelectorAll(".view")).filter((v) => v.getClientRects().length > 0).map((v) => v.getAttribute("data-view")))JS");
        EXPECT_JSON(shown, Value::array({view}));
        EXPECT_EQ(page().eval("() => document.scrollingElement.scrollHeight <= innerHeight"), true)
            << "the page itself never scrolls";
    }

    // A hidden overlay takes no room at all; a shown one covers the window, title bar included.
    EXPECT_FALSE(page().shown("#login-modal"));
    EXPECT_FALSE(page().shown("#update-modal"));
    page().emit("update-available", update());
    const Value modal = box("#update-modal");
    EXPECT_EQ(num(modal["x"]), 0);
    EXPECT_EQ(num(modal["y"]), 0);
    EXPECT_EQ(num(modal["w"]), kWidth);
    EXPECT_EQ(num(modal["h"]), kHeight);
    EXPECT_EQ(num(box("#update-modal .modal")["w"]), 480);
}

// The chip's own measures (a 196 px sidebar, 14 px margins, 12 px padding, a 32 px avatar and its
// gap) leave the name less than 120 px, so the name is cut where the chip ends, and 120 px is only
// its upper bound: a name that ran on into the chip's padding and border would look broken.
TEST_F(LookTest, ALongNameIsCutWithAnEllipsisInsideTheChipAndAtMost120PxWide) {
    page().load(baseline(J(R"({"answers": {"GetProfile": {"value": {"display_name": "Bartholomew Featherstonehaugh"}}}})")));
    fontsReady();
    const Value got = page().eval(R"JS(() => {
      const n = document.getElementById("user-name");
      const chip = document.getElementById("userchip");
      const cs = getComputedStyle(n);
      const inner = chip.getBoundingClientRect().right - parseFloat(getComputedStyle(chip).paddingRight) - 1;
      return {
        atMost120: n.getBoundingClientRect().width <= 120,
        insideChip: n.getBoundingClientRect().right <= inner,
        cut: n.scrollWidth > n.clientWidth,
        maxWidth: cs.maxWidth,
        overflow: cs.textOverflow,
        wrap: cs.whiteSpace,
      };
    })JS");
    EXPECT_JSON(got, J(R"({"atMost120": true, "insideChip": true, "cut": true, "maxWidth": "120px", "overflow": "ellipsis",
                           "wrap": "nowrap"})"));
    page().screenshot("12-long-name");
}

TEST_F(LookTest, ADisabledFlameButtonNeitherLiftsNorGlowsOnHoverAnEnabledOneDoes) {
    const auto look = [&] {
        return page().eval(R"JS(() => {
          const cs = getComputedStyle(document.getElementById("btn-play"));
          return { transform: cs.transform, shadow: cs.boxShadow, cursor: cs.cursor, background: cs.backgroundImage };
        })JS");
    };
    // Transitions run 0.18 s; wait for where they end, not for a time.
    const auto settlesTo = [&](const std::string& transform) {
        page().waitFor("(t) => getComputedStyle(document.getElementById('btn-play')).transform === t",
                       Value::array({transform}), "transform " + transform);
    };

    page().load(baseline(Value{{"answers", Value{{"Play", hold()}, {"GetLastServer", ok(servers()[0]["address"])}}}}));
    page().hover("#btn-play");
    settlesTo("matrix(1, 0, 0, 1, 0, -2)");
    const Value enabled = look();
    EXPECT_NE(enabled["shadow"], "none");
    EXPECT_EQ(enabled["cursor"], "pointer");

    page().click("#btn-play");
    page().expect(J(R"({"playDisabled": true})"));
    page().hover(".browser__head");
    page().hover("#btn-play");
    settlesTo("none");
    page().quiet();
    // WebKitGTK on a loaded machine may still hand out the transition's last frame (a lift of a
    // thousandth of a pixel, a shadow all but gone) after it has ended: wait for the rest itself,
    // which a disabled button that still lifts or glows never reaches.
    const Value flat = J(R"({"transform": "none", "shadow": "none", "cursor": "not-allowed", "background": "none"})");
    try {
        page().waitFor(R"JS((want) => {
          const cs = getComputedStyle(document.getElementById("btn-play"));
          const got = { transform: cs.transform, shadow: cs.boxShadow, cursor: cs.cursor, background: cs.backgroundImage };
          return JSON.stringify(got) === JSON.stringify(want);
        })JS",
                       Value::array({flat}), "the disabled button at rest");
    } catch (const std::exception&) {
        // The expectation below shows what it looks like instead.
    }
    EXPECT_JSON(look(), flat);
    EXPECT_EQ(page().eval("() => getComputedStyle(document.getElementById('btn-play')).backgroundColor"), "rgb(29, 29, 41)")
        << "flat --bg-3";
    page().screenshot("13-play-disabled-hover");
}

TEST_F(LookTest, DragMarkersTheTitleBarDragsItsWindowButtonsDoNot) {
    page().load(baseline());
    const Value got = page().eval(R"JS(() => ({
      drag: Array.from(document.querySelectorAll("[data-orvex-drag]")).map((e) => e.className),
      noDragHolds: ["btn-min", "btn-close"].map((id) => !!document.getElementById(id).closest("[data-orvex-no-drag]")),
      noDragInside: !!document.querySelector("[data-orvex-drag] [data-orvex-no-drag]"),
    }))JS");
    EXPECT_JSON(got, J(R"({"drag": ["titlebar"], "noDragHolds": [true, true], "noDragInside": true})"));
}

TEST_F(LookTest, EveryFaceLoadsFromThePagesOwnFontsFolderAndNothingIsAskedOfAnotherOrigin) {
    const size_t first = page().server().requests().size();
    page().load(baseline());
    const Value all = faces();
    const Value loaded = page().driver().executeAsync(R"JS(
      const [faces, done] = arguments;
      Promise.all(faces.map(([family, style, weight]) =>
        document.fonts.load(`${style} ${weight} 16px "${family}"`, "Orvex").then((list) => list.map((f) => f.status))))
        .then(done, (e) => done(String(e)));)JS",
                                                      Value::array({all}));
    Value want = Value::array();
    for (size_t i = 0; i < all.size(); ++i) want.push_back(Value::array({"loaded"}));
    EXPECT_JSON(loaded, want);

    const std::vector<PageServer::Request> requests = page().server().requests();
    std::set<std::string> fontPaths;
    bool fontsCss = false;
    for (size_t i = first; i < requests.size(); ++i) {
        const PageServer::Request& r = requests[i];
        EXPECT_EQ(r.status, 200) << r.path << ": every request of the page was served";
        if (r.path.ends_with(".woff2")) {
            fontPaths.insert(r.path);
            EXPECT_TRUE(r.path.starts_with("/fonts/")) << r.path;
        }
        fontsCss |= r.path == "/fonts/fonts.css";
    }
    EXPECT_EQ(fontPaths.size(), all.size());
    EXPECT_TRUE(fontsCss);

    const Value outside = page().eval(R"JS(() =>
      performance.getEntriesByType("navigation").concat(performance.getEntriesByType("resource"))
        .map((e) => e.name).filter((u) => new URL(u).origin !== location.origin))JS");
    EXPECT_JSON(outside, Value::array());
}

TEST_F(LookTest, TheStagedPageCarriesTheBuildsSettingsAndNoPlaceholder) {
    page().load(baseline());
    const Value files = J(R"(["index.html", "style.css", "app.js", "fonts/fonts.css"])");
    const Value left = page().driver().executeAsync(R"JS(
      const [names, done] = arguments;
      Promise.all(names.map((n) => fetch(n).then((r) => r.text()).then((t) => [n, t.match(/@ORVEX_[A-Z_]+@/g)])))
        .then((all) => done(all.filter(([, m]) => m)), (e) => done(String(e)));)JS",
                                                    Value::array({files}));
    EXPECT_JSON(left, Value::array());
    const Value got = page().eval(R"JS(() => ({
      links: Array.from(document.querySelectorAll("[data-open]")).map((a) => [a.textContent, a.getAttribute("data-open")]),
      lede: document.querySelector("#login-modal .modal__lede").textContent,
    }))JS");
    // The site's name is the first link's text and address, and stands in the welcome lede.
    ASSERT_EQ(got["links"].size(), 2u);
    const std::string domain = got["links"][0][0].get<std::string>();
    EXPECT_JSON(got["links"][0], Value::array({domain, "https://" + domain + "/"}));
    EXPECT_EQ(got["links"][1][0], "Discord");
    const std::string invite = got["links"][1][1].get<std::string>();
    EXPECT_TRUE(std::regex_match(invite, std::regex(R"(https?://\S+)"))) << invite;
    EXPECT_EQ(got["lede"], "Sign in to identify yourself across servers, leaderboards and the " + domain +
                               " Discord — or play as a guest with just a wizard name.");
    // With the build's values at hand (CTest passes them), they must be exactly these.
    const ExpectedSettings expected = expectedSettings();
    if (!expected.siteDomain.empty()) {
        EXPECT_EQ(domain, expected.siteDomain);
    }
    if (!expected.inviteUrl.empty()) {
        EXPECT_EQ(invite, expected.inviteUrl);
    }
}

TEST_F(LookTest, TheFlameFlickersAFewBreathsWhenThePageIsShownThenNothingMoves) {
    page().load(baseline());
    const Value flicker = page().eval(R"JS(() => {
      const cs = getComputedStyle(document.querySelector(".mark__flame"));
      return { name: cs.animationName, finite: Number.isFinite(Number(cs.animationIterationCount)) };
    })JS");
    EXPECT_JSON(flicker, J(R"({"name": "flick", "finite": true})"));
    // Left alone, the page comes to rest by itself: no animation is left to paint a frame.
    page().waitFor("() => document.getAnimations().length === 0", Value::array(), "the page to come to rest", 15000);
    const std::string flame =
        page().eval("() => getComputedStyle(document.querySelector('.mark__flame')).transform").get<std::string>();
    EXPECT_TRUE(flame.starts_with("matrix(0.99939")) << flame << ": rests leaning as at the start of its flicker";
    page().screenshot("14-at-rest");
}

// Out of sight, or while the game runs (started by this session or not), nothing on the page moves:
// not the flame, nor any other animation (an endless one stands in for what a later change may
// add), nor a transition. Back in sight the flame kindles again.
TEST_F(LookTest, NothingMovesWhileThePageIsHiddenOrTheGameRunsTheDownloadBeforeItStaysAlive) {
    const auto setVisibility = [&](const std::string& state) {
        page().eval(R"JS((s) => {
          Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
          Object.defineProperty(document, "hidden", { configurable: true, get: () => s === "hidden" });
          document.dispatchEvent(new Event("visibilitychange"));
        })JS",
                    Value::array({state}));
    };
    struct Case {
        std::string name;
        std::function<void()> enter, leave;
    };
    const std::vector<Case> cases{
        {"the document hidden (window minimised or covered)", [&] { setVisibility("hidden"); },
         [&] { setVisibility("visible"); }},
        {"a game session, from Play's answer until the game has exited",
         [&] {
             page().click("#btn-play");
             page().settleTasks();
             EXPECT_TRUE(holds(animating(), "test-spin")) << "still alive while the session downloads";
             page().settle("Play", ok(nullptr));
         },
         [&] { page().fake("emit", Value::array({"game-exited"})); }},
        {"the game running, as the service's status says",
         [&] { page().emit("status", merged(statusReady(), J(R"({"game_running": true})"))); },
         [&] { page().emit("status", statusReady()); }},
    };
    for (const Case& c : cases) {
        page().load(baseline(Value{{"answers", Value{{"Play", hold()}, {"GetLastServer", ok(servers()[0]["address"])}}}}));
        page().eval(R"JS(() => {
          const style = document.createElement("style");
          style.textContent = "@keyframes test-spin { to { transform: rotate(1turn); } } .test-spin { animation: test-spin 1s linear infinite; }";
          document.head.append(style);
          const spinner = document.createElement("div");
          spinner.className = "test-spin";
          document.body.append(spinner);
        })JS");
        EXPECT_TRUE(holds(animating(), "test-spin")) << c.name;
        c.enter();
        page().settleTasks();
        // Not even the transitions of the click or of the focus leaving: they take effect at once.
        EXPECT_JSON(moving(), Value::array()) << c.name;
        c.leave();
        page().settleTasks();
        Value names = animating();
        std::sort(names.begin(), names.end());
        EXPECT_JSON(names, J(R"(["flick", "test-spin"])")) << c.name;
    }
}

}  // namespace
}  // namespace orvex::pagetest
