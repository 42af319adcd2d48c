// Without a pointer: a session started from the keyboard alone, the Tab order, the server list's
// arrow keys, the dialogs' hold on the focus and Escape; what assistive technology reads (an
// axe-core audit of every view); and the layout of a gamescope session's 1280 x 800 screen.
#include "harness.h"

#include <algorithm>
#include <iostream>
#include <map>

#include "support/tempdir.h"

namespace orvex::pagetest {
namespace {

namespace key {
const std::string tab = "\uE004", enter = "\uE007", shift = "\uE008", escape = "\uE00C", space = "\uE00D",
                  end = "\uE010", home = "\uE011", up = "\uE013", down = "\uE015";
}

// One item of keys(): a text whose characters are pressed and released one by one, or a
// modifier held while a key is pressed.
struct Keys {
    Keys(std::string text) : text(std::move(text)) {}  // NOLINT: a text reads as keys
    Keys(const char* text) : text(text) {}             // NOLINT
    Keys(std::string modifier, std::string key) : modifier(std::move(modifier)), text(std::move(key)) {}
    std::string modifier;
    std::string text;
};

// The UTF-8 characters of a text, each one WebDriver key value.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

Value noProfile() { return J(R"({"GetProfile": {"value": {}}, "GetLastPlayer": {"value": ""}})"); }

Value reversed(Value list) {
    std::reverse(list.begin(), list.end());
    return list;
}

Value argsOf(const Value& calls) {
    Value out = Value::array();
    for (const Value& c : calls) out.push_back(c["args"]);
    return out;
}

// Puts the launcher window's viewport back however the test that changed it ends.
struct FitViewportAtEnd {
    Page& page;
    ~FitViewportAtEnd() {
        try {
            page.fitViewport();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the viewport did not go back: " << e.what();
        }
    }
};

const std::map<std::string, int> kButton{{"a", 0},   {"b", 1},     {"y", 3},     {"lb", 4},    {"rb", 5},
                                         {"up", 12}, {"down", 13}, {"left", 14}, {"right", 15}};

class AccessTest : public PageTest {
protected:
    // WebDriver key actions, each item pressed and released in turn.
    void keys(const std::vector<Keys>& items) {
        Value actions = Value::array();
        const auto press = [&](const std::string& k) { actions.push_back(Value{{"type", "keyDown"}, {"value", k}}); };
        const auto release = [&](const std::string& k) { actions.push_back(Value{{"type", "keyUp"}, {"value", k}}); };
        for (const Keys& item : items) {
            if (!item.modifier.empty()) {
                press(item.modifier);
                press(item.text);
                release(item.text);
                release(item.modifier);
                continue;
            }
            for (const std::string& ch : characters(item.text)) {
                press(ch);
                release(ch);
            }
        }
        page().driver().performActions(
            Value::array({Value{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}));
    }

    // The focused element, named the way the expectations below name it.
    std::string focused() {
        return page()
            .eval(R"JS(() => {
              const e = document.activeElement;
              if (!e || e === document.body) return "body";
              if (e.id) return "#" + e.id;
              if (e.dataset.nav) return "nav:" + e.dataset.nav;
              if (e.dataset.open) return "open:" + e.textContent;
              if (e.name === "channel") return "channel:" + e.value;
              return e.tagName.toLowerCase() + "." + e.className;
            })JS")
            .get<std::string>();
    }

    void tabUntil(const std::string& want, int limit = 30) {
        for (int i = 0; i < limit; ++i) {
            if (focused() == want) return;
            keys({key::tab});
        }
        FAIL() << "Tab never reached " << want;
    }

    Value listState() {
        return page().eval(R"JS(() => {
          const list = document.getElementById("server-list");
          const rows = Array.from(list.querySelectorAll(".srow"));
          return {
            role: list.getAttribute("role"),
            selected: rows.map((r) => r.getAttribute("aria-selected")).indexOf("true"),
            stops: rows.map((r, i) => (r.tabIndex === 0 ? i : -1)).filter((i) => i >= 0),
            focus: rows.indexOf(document.activeElement),
            address: document.getElementById("input-server").value,
          };
        })JS");
    }

    void waitForUpdateDialog() {
        page().waitFor("() => !document.getElementById('update-modal').hidden", Value::array(), "the update dialog");
    }

    // Serious or critical findings of an axe-core audit fail the test; the lesser come back.
    Value audit(const std::string& label) {
        page().quiet();
        static const std::string axe = testing::readAll(ORVEX_AXE_JS);
        if (axe.empty()) throw std::runtime_error("axe-core is missing (" ORVEX_AXE_JS "): run scripts/install-deps.sh");
        const Value result = page().driver().executeAsync(R"JS(
          const done = arguments[arguments.length - 1];
          if (!window.axe) (0, eval)(arguments[0]);
          window.axe.run(document, { resultTypes: ["violations"] })
            .then((r) => done({ ok: true, v: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
              nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5) })) }))
            .catch((e) => done({ ok: false, v: String(e) }));)JS",
                                                          Value::array({axe}), std::chrono::seconds(60));
        EXPECT_TRUE(result["ok"].get<bool>()) << label << ": axe failed: " << result["v"];
        if (!result["ok"].get<bool>()) return Value::array();
        Value bad = Value::array();
        for (const Value& v : result["v"])
            if (v["impact"] == "serious" || v["impact"] == "critical") bad.push_back(v);
        EXPECT_JSON(bad, Value::array()) << label << ": serious or critical violations";
        return result["v"];
    }

    // Whatever is shown: horizontal overflow, text below 14 px, controls under 40 px tall.
    Value measureHandheld() {
        return page().eval(R"JS(() => {
          const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
          const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() + "." + String(e.className).split(" ")[0];
          const overflow = [];
          for (const e of [document.documentElement, document.body, ...document.querySelectorAll(".content, .browser__list, .modal")]) {
            if (shown(e) && e.scrollWidth > e.clientWidth + 1) overflow.push(name(e) + ` ${e.scrollWidth}>${e.clientWidth}`);
          }
          const small = [];
          const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            const e = n.parentElement;
            if (!n.textContent.trim() || !shown(e) || e.closest("svg")) continue;
            const size = parseFloat(getComputedStyle(e).fontSize);
            if (size < 14) small.push(`${name(e)} ${size}px "${n.textContent.trim().slice(0, 20)}"`);
          }
          const short = [];
          for (const e of document.querySelectorAll("button, a, input:not([type=radio]), .srow, .channel__box")) {
            if (!shown(e)) continue;
            const h = e.getBoundingClientRect().height;
            if (h < 40) short.push(`${name(e)} ${h.toFixed(1)}px`);
          }
          return { overflow, small: [...new Set(small)], short };
        })JS");
    }

    // A stand-in for navigator.getGamepads(): one pad in the standard mapping whose buttons the
    // test presses.
    void connectPad() {
        page().eval(R"JS(() => {
          const pad = { id: "stand-in", index: 0, connected: true, mapping: "standard", axes: [0, 0, 0, 0],
            buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
          window.standInPad = { pad, reads: 0 };
          navigator.getGamepads = () => { window.standInPad.reads++; return [pad]; };
          window.dispatchEvent(new Event("gamepadconnected"));
        })JS");
    }

    // Each press and release waits until the page has read the pad twice since.
    void pad(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            for (const bool down : {true, false}) {
                const Value reads = page().eval(R"JS((i, d) => {
                  window.standInPad.pad.buttons[i] = { pressed: d, value: d ? 1 : 0 };
                  return window.standInPad.reads;
                })JS",
                                                Value::array({kButton.at(name), down}));
                page().waitFor("(n) => window.standInPad.reads >= n + 2", Value::array({reads}),
                               "the page to read " + name);
            }
        }
    }

    // What the hints say, and whether they show.
    Value padHints() {
        return page().eval(R"JS(() => {
          const hints = document.getElementById("pad-hints");
          return { pad: document.documentElement.classList.contains("pad"), shown: hints.getClientRects().length > 0,
            text: Array.from(hints.querySelectorAll(".padhint")).map((h) => h.textContent.trim()) };
        })JS");
    }
};

TEST_F(AccessTest, ASessionStartsFromTheKeyboardAlone) {
    page().load(baseline(Value{{"answers", merged(noProfile(), Value{{"Play", hold()}})}}));
    page().expect(J(R"({"login": true})"));
    EXPECT_EQ(focused(), "#login-name") << "the sign-in overlay takes the focus";

    keys({"Luna", key::tab});
    EXPECT_EQ(focused(), "#btn-login-guest");
    keys({key::enter});
    page().waitFor("() => document.getElementById('login-modal').hidden", Value::array(), "the overlay to close");
    EXPECT_JSON(argsOf(page().calls("SaveProfile")), J(R"([[{"display_name": "Luna"}]])"));
    EXPECT_EQ(focused(), "nav:play") << "the focus lands at the top of the view, not nowhere";

    ASSERT_NO_FATAL_FAILURE(tabUntil("#srow-0"));
    keys({key::down, key::down, key::up});
    EXPECT_JSON(listState(), (Value{{"role", "listbox"}, {"selected", 1}, {"stops", Value::array({1})}, {"focus", 1},
                                    {"address", servers()[1]["address"]}}));

    ASSERT_NO_FATAL_FAILURE(tabUntil("#btn-play"));
    keys({" "});
    page().waitFor("() => window.fakeBridge.calls('Play').length === 1", Value::array(), "Play");
    EXPECT_JSON(argsOf(page().calls("Play")), Value::array({Value::array({servers()[1]["address"], "Luna"})}));
    page().emit("progress", J(R"({"percent": 42.4, "status": "Downloading client files… 3 of 9"})"));
    page().settleTasks();
    const Value bar = page().eval(R"JS(() => {
      const b = document.getElementById("progressbar");
      const s = document.getElementById("status");
      return [b.getAttribute("role"), b.getAttribute("aria-valuenow"), s.getAttribute("role"), s.getAttribute("aria-live"), s.textContent];
    })JS");
    EXPECT_JSON(bar, J(R"(["progressbar", "42", "status", "polite", "Downloading client files… 3 of 9"])"));
}

TEST_F(AccessTest, TabAndShiftTabVisitEveryControlOfEachViewInReadingOrder) {
    const std::vector<std::string> head{"#btn-min", "#btn-close", "nav:play", "nav:settings", "nav:account", "#userchip"};
    const auto with = [&](std::vector<std::string> rest) {
        Value out = Value::array();
        for (const std::string& s : head) out.push_back(s);
        for (const std::string& s : rest) out.push_back(s);
        return out;
    };
    const std::vector<std::pair<std::string, Value>> views{
        {"play", with({"#btn-refresh", "#server-search", "#server-show", "#filter-region", "#filter-tag", "#filter-full",
                       "#filter-empty", "button.browser__sort", "button.browser__sort", "button.browser__sort",
                       "button.browser__sort", "button.browser__sort", "#srow-0", "#input-server", "#input-name",
                       "#btn-play"})},
        // the radio group is one stop: the chosen channel
        {"settings", with({"channel:release", "#btn-clear-cache", "#install-path", "#btn-save-path",
                           "open:@ORVEX_SITE_DOMAIN@", "open:Discord"})},
        {"account", with({"#acct-name", "#btn-save-name", "#acct-discord", "#btn-discord", "#btn-signout"})},
    };
    // the staged page has the site's domain filled in
    const auto norm = [](const std::string& s) {
        return s.starts_with("open:") && s != "open:Discord" ? std::string("open:@ORVEX_SITE_DOMAIN@") : s;
    };
    page().load(baseline());
    for (const auto& [view, order] : views) {
        page().click(".nav[data-nav=\"" + view + "\"]");
        page().settleTasks();
        page().eval("() => document.getElementById('btn-min').focus()");
        Value forward = Value::array({norm(focused())});
        for (size_t i = 1; i < order.size(); ++i) {
            keys({key::tab});
            forward.push_back(norm(focused()));
        }
        EXPECT_JSON(forward, order) << view << ": Tab";
        Value back = Value::array({forward.back()});
        for (size_t i = 1; i < order.size(); ++i) {
            keys({Keys(key::shift, key::tab)});
            back.push_back(norm(focused()));
        }
        EXPECT_JSON(back, reversed(order)) << view << ": Shift+Tab";
    }
}

TEST_F(AccessTest, KeysInTheServerListArrowsHomeAndEndMoveTheSelectionSpacePicksEnterPlays) {
    const Value all = servers();
    const int last = static_cast<int>(all.size()) - 1;
    struct Case {
        int from;
        std::vector<Keys> keys;
        int want;
        const char* what;
    };
    const std::vector<Case> cases{
        {0, {key::down}, 1, "down"},
        {1, {key::up, key::up}, 0, "stops at the first row"},
        {0, {key::end}, last, "end"},
        {last, {key::down}, last, "and at the last"},
        {last, {key::home}, 0, "home"},
        {2, {key::space}, 2, "space"},
    };
    page().load(baseline(Value{{"answers", Value{{"Play", hold()}}}}));
    EXPECT_JSON(listState(), J(R"({"role": "listbox", "selected": -1, "stops": [0], "focus": -1, "address": ""})"))
        << "with nothing chosen the first row is the list's Tab stop";
    for (const Case& c : cases) {
        page().eval("(i) => document.getElementById('srow-' + i).focus()", Value::array({c.from}));
        keys(c.keys);
        EXPECT_JSON(listState(), (Value{{"role", "listbox"}, {"selected", c.want}, {"stops", Value::array({c.want})},
                                        {"focus", c.want}, {"address", all[c.want]["address"]}}))
            << c.what << " from " << c.from;
    }
    EXPECT_EQ(page().calls("Play").size(), 0u) << "moving and picking does not play";

    keys({key::up, key::enter});
    page().waitFor("() => window.fakeBridge.calls('Play').length === 1", Value::array(), "Play");
    EXPECT_JSON(argsOf(page().calls("Play")), Value::array({Value::array({all[1]["address"], "Elowen Thorne"})}));

    // A new list keeps the focus in the list, on its first row.
    page().eval("() => document.getElementById('srow-2').focus()");
    page().emit("servers", Value::array({all[0], all[1]}));
    page().settleTasks();
    EXPECT_JSON(listState(), (Value{{"role", "listbox"}, {"selected", -1}, {"stops", Value::array({0})}, {"focus", 0},
                                    {"address", all[1]["address"]}}));
}

TEST_F(AccessTest, TheDialogsKeepTheFocusInsideAndGiveItBackEscapeClosesOnlyTheUpdateDialog) {
    // what is open and where the focus is before Escape, and after
    struct Case {
        std::string name;
        Value answers;
        bool update;
        std::string focus;
        Value want;
    };
    const std::vector<Case> cases{
        {"nothing open", Value::object(), false, "#btn-refresh",
         J(R"({"login": false, "update": false, "focus": "#btn-refresh"})")},
        {"the update dialog", Value::object(), true, "#btn-refresh",
         J(R"({"login": false, "update": false, "focus": "#btn-refresh"})")},
        {"the sign-in overlay", noProfile(), false, "", J(R"({"login": true, "update": false, "focus": "#login-name"})")},
        {"the update dialog over the sign-in overlay", noProfile(), true, "",
         J(R"({"login": true, "update": false, "focus": "#login-name"})")},
    };
    for (const Case& c : cases) {
        page().load(baseline(Value{{"answers", c.answers}}));
        if (!c.focus.empty())
            page().eval("(id) => document.getElementById(id.slice(1)).focus()", Value::array({c.focus}));
        if (c.update) {
            page().emit("update-available", update());
            waitForUpdateDialog();
            EXPECT_EQ(focused(), "#update-later") << c.name << ": the dialog takes the focus";
        }
        keys({key::escape});
        page().settleTasks();
        const Value snap = page().snapshot();
        EXPECT_JSON((Value{{"login", snap["login"]}, {"update", snap["update"]}, {"focus", focused()}}), c.want) << c.name;
    }

    // Tab and Shift+Tab wrap around inside each dialog; a click behind does not take the focus out.
    struct Round {
        Value answers;
        bool update;
        Value ring;
    };
    const std::vector<Round> rounds{
        {noProfile(), false, J(R"(["#login-name", "#btn-login-guest", "#btn-login-discord", "#login-name"])")},
        {Value::object(), true, J(R"(["#update-later", "#update-now", "#update-later"])")},
    };
    for (const Round& r : rounds) {
        page().load(baseline(Value{{"answers", r.answers}}));
        if (r.update) {
            page().emit("update-available", update());
            waitForUpdateDialog();
        }
        Value forward = Value::array({focused()});
        for (size_t i = 1; i < r.ring.size(); ++i) {
            keys({key::tab});
            forward.push_back(focused());
        }
        EXPECT_JSON(forward, r.ring) << "Tab";
        Value back = Value::array({forward.back()});
        for (size_t i = 1; i < r.ring.size(); ++i) {
            keys({Keys(key::shift, key::tab)});
            back.push_back(focused());
        }
        EXPECT_JSON(back, reversed(r.ring)) << "Shift+Tab";
        page().eval("() => document.getElementById('input-server').focus()");
        EXPECT_EQ(focused(), r.ring[0].get<std::string>()) << "focus that strays outside goes back where it was";
    }

    // Later gives the focus back to where it was.
    page().load(baseline());
    page().eval("() => document.getElementById('input-name').focus()");
    page().emit("update-available", update());
    waitForUpdateDialog();
    keys({key::enter});
    page().settleTasks();
    EXPECT_EQ(page().snapshot()["update"], false);
    EXPECT_EQ(focused(), "#input-name");
}

TEST_F(AccessTest, AxeCoreFindsNoSeriousViolationInAnyViewOrDialog) {
    if (engineName() != "chromium") GTEST_SKIP() << "the audit runs in Chromium";
    Value minor = Value::object();
    const auto note = [&](const std::string& label, const Value& list) {
        if (list.empty()) return;
        Value names = Value::array();
        for (const Value& v : list) names.push_back(v["id"].get<std::string>() + " (" + v["impact"].get<std::string>() + ")");
        minor[label] = names;
    };

    page().load(baseline(Value{{"answers", Value{{"Play", hold()}}}}));
    page().click("#server-list .srow:nth-child(2)");
    note("play", audit("play"));
    page().click("#btn-play");
    page().emit("progress", J(R"({"percent": 30, "status": "Downloading client files… 1 of 3"})"));
    note("play, busy", audit("play, busy"));

    page().load(baseline(J(R"({"answers": {"ListServers": {"value": []}}})")));
    note("play, no servers", audit("play, no servers"));

    page().load(baseline());
    page().click(".nav[data-nav=\"settings\"]");
    page().waitFor("() => window.fakeBridge.settledCount('GetSettings') === 1", Value::array(), "GetSettings");
    note("settings", audit("settings"));
    page().click(".nav[data-nav=\"account\"]");
    note("account", audit("account"));

    page().load(baseline(Value{{"answers", noProfile()}}));
    note("sign-in", audit("sign-in"));

    page().load(baseline());
    page().emit("update-available", update());
    waitForUpdateDialog();
    note("update", audit("update"));
    if (!minor.empty()) std::cout << "lesser findings: " << minor.dump() << "\n";
}

// ---- a gamescope session's screen ---------------------------------------------------------

TEST_F(AccessTest, InAGamescopeSessionThePageFits1280x800WithLegibleTextAndFingerSizedControls) {
    const auto mark = [&] { page().eval("() => document.documentElement.classList.add('gamescope')"); };
    const auto check = [&](const std::string& label) {
        EXPECT_JSON(measureHandheld(), J(R"({"overflow": [], "small": [], "short": []})")) << label;
        std::string name;
        for (const char c : label) name += (c >= 'a' && c <= 'z') ? c : '-';
        page().screenshot("gamescope-" + name);
    };
    FitViewportAtEnd restore{page()};
    page().resizeViewport(1280, 800);
    page().load(baseline(Value{{"answers", Value{{"Play", hold()}}}}));
    mark();
    page().click("#server-list .srow:nth-child(2)");
    check("play");
    page().click("#btn-play");
    page().emit("progress", J(R"({"percent": 57, "status": "Downloading client files… 18 of 31"})"));
    check("play busy");
    for (const std::string view : {"settings", "account"}) {
        page().click(".nav[data-nav=\"" + view + "\"]");
        page().settleTasks();
        check(view);
    }
    page().load(baseline(Value{{"answers", noProfile()}}));
    mark();
    check("sign in");
    page().load(baseline());
    mark();
    page().emit("update-available", update());
    waitForUpdateDialog();
    check("update");
}

// ---- a controller -------------------------------------------------------------------------

TEST_F(AccessTest, ASessionStartsFromTheControllerAloneBAndTheShoulderButtons) {
    const Value all = servers();
    page().load(baseline(Value{{"answers", merged(noProfile(), Value{{"Play", hold()}})}}));
    connectPad();
    EXPECT_EQ(focused(), "#login-name");
    const std::vector<std::pair<std::string, std::string>> steps{
        {"b", "#login-name"},  // B does not close the sign-in overlay
        {"down", "#btn-login-guest"},
        {"a", "nav:play"},
        {"right", "#server-search"},
        {"down", "button.browser__sort"},
        {"down", "#srow-0"},
        {"down", "#srow-1"},
        {"down", "#srow-2"},
        {"down", "#srow-3"},
        {"down", "#input-name"},  // the field below the row's middle
        {"left", "#input-server"},
        {"right", "#input-name"},
        {"right", "#btn-play"},
    };
    for (const auto& [button, want] : steps) {
        pad({button});
        EXPECT_EQ(focused(), want) << "after " << button;
    }
    EXPECT_JSON(argsOf(page().calls("SaveProfile")), J(R"([[{"display_name": "Wizard"}]])"));
    EXPECT_EQ(page().value("#input-server"), all[3]["address"]) << "moving through the list chose the row";
    pad({"a"});
    page().waitFor("() => window.fakeBridge.calls('Play').length === 1", Value::array(), "Play");
    EXPECT_JSON(argsOf(page().calls("Play")), Value::array({Value::array({all[3]["address"], "Wizard"})}));

    Value views = Value::array();
    for (const std::string button : {"rb", "rb", "rb", "lb", "b"}) {
        pad({button});
        views.push_back(Value::array({page().snapshot()["view"], focused()}));
    }
    EXPECT_JSON(views, J(R"([["settings", "nav:settings"], ["account", "nav:account"], ["play", "nav:play"],
                             ["account", "nav:account"], ["play", "nav:play"]])"));

    page().emit("update-available", update());
    waitForUpdateDialog();
    pad({"rb", "b"});
    page().expect(J(R"({"view": "play", "update": false})"), "the shoulder buttons wait while a dialog is open; B closes it");
    EXPECT_EQ(focused(), "nav:play") << "the focus goes back";
}

TEST_F(AccessTest, TheControllersHintsShowWhileThePadIsInUseAndGoWhenTheMouseMoves) {
    const Value text = J(R"(["ASelect", "BBack", "YPin", "LBRBViews"])");
    FitViewportAtEnd restore{page()};
    page().resizeViewport(1280, 800);
    page().load(baseline());
    page().eval("() => document.documentElement.classList.add('gamescope')");
    connectPad();
    EXPECT_JSON(padHints(), (Value{{"pad", false}, {"shown", false}, {"text", text}}))
        << "a pad that nobody presses shows nothing";
    pad({"down"});
    EXPECT_JSON(padHints(), (Value{{"pad", true}, {"shown", true}, {"text", text}})) << "a press shows them";
    EXPECT_JSON(measureHandheld(), J(R"({"overflow": [], "small": [], "short": []})")) << "they fit the handheld's screen";
    const Value bar = page().eval(R"JS(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      return { inside: r("pad-hints").right <= r("version-tag").left && r("pad-hints").left >= r("status").left,
        statusWidth: Math.round(r("status").width) };
    })JS");
    EXPECT_TRUE(bar["inside"].get<bool>() && bar["statusWidth"].get<int>() > 300)
        << "in the status bar, beside a legible status line: " << bar;
    page().screenshot("gamescope-pad-hints");

    page().driver().performActions(J(R"([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
      "actions": [{"type": "pointerMove", "x": 400, "y": 300, "origin": "viewport"},
                  {"type": "pointerMove", "x": 420, "y": 310, "origin": "viewport"}]}])"));
    page().waitFor("() => !document.documentElement.classList.contains('pad')", Value::array(), "the mouse to take over");
    EXPECT_JSON(padHints(), (Value{{"pad", false}, {"shown", false}, {"text", text}})) << "the mouse hides them";
    pad({"up"});
    EXPECT_EQ(padHints()["shown"], true) << "the next press brings them back";
}

TEST_F(AccessTest, ATakesADropDownInHandTheDPadStepsItsChoicesEachAChangeAOrBPutsItDown) {
    page().load(baseline());
    connectPad();
    const std::string all = std::to_string(servers().size());
    const auto state = [&] {
        return page().eval(R"JS(() => ({ region: document.getElementById("filter-region").value,
          picking: document.getElementById("filter-region").classList.contains("is-picking"),
          count: document.getElementById("server-count").textContent }))JS");
    };
    const auto regions = [&] {
        Value saved = Value::array();
        for (const Value& c : page().calls("SetServerFilters")) saved.push_back(c["args"][0]["region"]);
        return saved;
    };
    page().eval("() => document.getElementById('filter-region').focus()");
    pad({"a"});
    EXPECT_JSON(state(), (Value{{"region", ""}, {"picking", true}, {"count", all + " servers"}})) << "A takes it in hand";
    // The choices are the list's regions, A to Z, after "Any region".
    pad({"down"});
    EXPECT_JSON(state(), (Value{{"region", "Asia Pacific"}, {"picking", true}, {"count", "1 of " + all + " servers"}}))
        << "down steps on";
    pad({"right", "up", "left", "left"});
    EXPECT_JSON(state(), (Value{{"region", ""}, {"picking", true}, {"count", all + " servers"}}))
        << "up and left step back, and stop at the first";
    EXPECT_JSON(regions(), J(R"(["Asia Pacific", "EU West", "Asia Pacific", ""])")) << "each step is a change, saved as one";
    pad({"down", "b"});
    EXPECT_JSON(state(), (Value{{"region", "Asia Pacific"}, {"picking", false}, {"count", "1 of " + all + " servers"}}))
        << "B puts it down";
    EXPECT_EQ(page().eval("() => document.body.getAttribute('data-view')"), "play") << "B only puts it down";
    pad({"right"});
    EXPECT_NE(focused(), "#filter-region") << "put down, the D-pad moves the focus again";
    EXPECT_EQ(state()["region"], "Asia Pacific");
    page().eval("() => document.getElementById('filter-tag').focus()");
    pad({"a", "down", "a", "down"});
    EXPECT_EQ(state()["region"], "Asia Pacific") << "another drop-down, taken and put down with A, leaves this one be";
    EXPECT_NE(page().value("#filter-tag"), "") << "it stepped the tag";
    EXPECT_NE(focused(), "#filter-tag") << "and the D-pad moves on from it";
}

TEST_F(AccessTest, AOnATextFieldOnlyGivesItTheFocusWhichIsAllTheOnScreenKeyboardNeeds) {
    // how each field is reached with the pad: from where, which way
    struct Case {
        std::string name;
        Value answers;
        std::string from;
        std::vector<std::string> moves;
        std::string field;
    };
    const std::vector<Case> cases{
        {"the sign-in overlay's name", noProfile(), "#btn-login-guest", {"up"}, "#login-name"},
        {"the server address", Value{{"Play", hold()}}, "#srow-3", {"down", "left"}, "#input-server"},
        {"the wizard name", Value{{"Play", hold()}}, "#srow-3", {"down"}, "#input-name"},
    };
    for (const Case& c : cases) {
        page().load(baseline(Value{{"answers", c.answers}}));
        connectPad();
        page().eval("(s) => document.querySelector(s).focus()", Value::array({c.from}));
        pad(c.moves);
        EXPECT_EQ(focused(), c.field) << c.name << ": reached";
        const Value before = page().value(c.field);
        page().eval(R"JS((s) => {
          window.fieldClicks = 0;
          document.querySelector(s).addEventListener("click", () => window.fieldClicks++);
        })JS",
                    Value::array({c.field}));
        pad({"a"});
        EXPECT_JSON(page().eval("(s) => [document.querySelector(s).value, window.fieldClicks]", Value::array({c.field})),
                    Value::array({before, 0}))
            << c.name << ": A neither clicks nor changes the field";
        EXPECT_EQ(focused(), c.field) << c.name << ": the field keeps the focus";
        EXPECT_EQ(page().calls("Play").size() + page().calls("SaveProfile").size(), 0u) << c.name << ": A submits nothing";
    }
}

TEST_F(AccessTest, ThePadIsNotPolledWhileThePageHoldsStillAndIsAgainAfter) {
    page().load(baseline());
    connectPad();
    pad({"down"});
    // Reads over the same stretch of the page's own clock as six rounds of the poll's 50 ms.
    const auto readsOverSixTicks = [&] {
        return page()
            .driver()
            .executeAsync(R"JS(
              const done = arguments[arguments.length - 1];
              const from = window.standInPad.reads;
              let ticks = 0;
              const t = setInterval(() => { if (++ticks === 6) { clearInterval(t); done(window.standInPad.reads - from); } }, 50);)JS")
            .get<int>();
    };
    EXPECT_GT(readsOverSixTicks(), 0) << "polled while the page is shown";

    page().emit("status", merged(statusReady(), J(R"({"game_running": true})")));
    page().waitFor("() => document.documentElement.classList.contains('is-still')", Value::array(), "the page to hold still");
    EXPECT_EQ(readsOverSixTicks(), 0) << "no poll while the game runs";

    page().emit("status", statusReady());
    page().waitFor("() => !document.documentElement.classList.contains('is-still')", Value::array(), "the page to wake");
    const Value reads = page().eval("() => window.standInPad.reads");
    page().waitFor("(n) => window.standInPad.reads > n", Value::array({reads}), "the poll to start again");
    const std::string from = focused();
    pad({"right"});
    EXPECT_NE(focused(), from) << "the pad moves the focus again";
}

}  // namespace
}  // namespace orvex::pagetest
