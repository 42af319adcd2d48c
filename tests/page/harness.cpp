#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex::pagetest {

using namespace std::chrono_literals;

namespace {

std::string env(const char* name, const std::string& otherwise = "") {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : otherwise;
}

}  // namespace

Value J(std::string_view text) {
    auto v = json::parse(text);
    if (!v) throw std::invalid_argument("not JSON: " + std::string(text));
    return std::move(*v);
}

Value merged(Value base, const Value& over) {
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
    return base;
}

std::string canonical(const Value& v) { return nlohmann::json::parse(v.dump()).dump(); }

ExpectedSettings expectedSettings() {
    return {env("ORVEX_SITE_DOMAIN"), env("ORVEX_COMMUNITY_INVITE_URL")};
}

// ---- Page -------------------------------------------------------------------------------------

Value Page::eval(std::string_view fn, Value args) {
    return wd_.execute("return (" + std::string(fn) + ").apply(null, arguments);", std::move(args));
}

Value Page::waitFor(std::string_view fn, Value args, const std::string& what, int limitMs) {
    static constexpr std::string_view script = R"JS(
      const [src, args, limit, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
      const fn = (0, eval)("(" + src + ")");
      const start = performance.now();
      (function poll() {
        let v;
        try { v = fn(...args); } catch (e) { v = undefined; }
        if (v) return done({ ok: true, v });
        if (performance.now() - start > limit) return done({ ok: false, v: v === undefined ? null : v });
        setTimeout(poll, 10);
      })();)JS";
    const Value r = wd_.executeAsync(script, Value::array({std::string(fn), std::move(args), limitMs}),
                                     std::chrono::seconds(limitMs / 1000 + 10));
    if (!r.at("ok").get<bool>())
        throw std::runtime_error("timed out after " + std::to_string(limitMs) + " ms waiting for " + what +
                                 " (last: " + r.at("v").dump() + ")");
    return r.at("v");
}

void Page::settleTasks() { wd_.executeAsync("const done = arguments[0]; setTimeout(() => setTimeout(done, 0), 0);"); }

void Page::fitViewport() {
    wd_.navigate(server_.origin() + "/missing-blank");
    resizeViewport(kWidth, kHeight);
}

void Page::resizeViewport(int width, int height) {
    const auto viewport = [&] { return eval("() => [innerWidth, innerHeight]"); };
    const Value want = Value::array({width, height});
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Value v = viewport();
        if (v == want) return;
        const Value rect = wd_.windowRect();
        wd_.setWindowRect(Value{{"width", rect.at("width").get<int>() + width - v[0].get<int>()},
                                {"height", rect.at("height").get<int>() + height - v[1].get<int>()}});
        // The engine may apply the new size to the page well after the call returns on a loaded
        // machine: wait for it, and only measure again (and correct again) if it never arrives.
        if (testing::waitUntil([&] { return viewport() == want; }, 10s, 50ms)) return;
    }
    const Value v = viewport();
    if (v != want) throw std::runtime_error("the viewport stays " + v.dump() + ", not " + want.dump());
}

void Page::load(const Value& config, bool waitForBoot) {
    wd_.navigate(server_.urlFor(config));
    if (waitForBoot) waitFor("() => window.fakeBridge.settledCount('GetStatus') > 0", Value::array(), "boot to finish");
}

Value Page::fake(const std::string& name, Value args) {
    return eval("(n, a) => window.fakeBridge[n](...a)", Value::array({name, std::move(args)}));
}

Value Page::snapshot() {
    return eval(R"JS(() => {
      const $ = (id) => document.getElementById(id);
      const rows = Array.from(document.querySelectorAll("#server-list .srow"));
      const empty = document.querySelector("#server-list .empty");
      return {
        view: document.body.getAttribute("data-view"),
        status: $("status").textContent,
        statusError: $("status").classList.contains("is-error"),
        transfer: $("transfer").textContent,
        badge: $("channel-badge").textContent,
        version: $("version-tag").textContent,
        chipName: $("user-name").textContent,
        chipSub: $("user-sub").textContent,
        chipLetter: $("user-avatar").textContent,
        profileName: $("profile-name").textContent,
        profileSub: $("profile-sub").textContent,
        profileLetter: $("profile-avatar").textContent,
        server: $("input-server").value,
        name: $("input-name").value,
        count: $("server-count").textContent,
        rows: rows.length,
        selected: rows.findIndex((r) => r.classList.contains("is-selected")),
        emptyLine: empty ? empty.textContent : null,
        login: !$("login-modal").hidden,
        update: !$("update-modal").hidden,
        playDisabled: $("btn-play").disabled,
        refreshDisabled: $("btn-refresh").disabled,
        hint: $("play-hint").textContent,
        progress: $("progressfill").style.width || "0%",
      };
    })JS");
}

void Page::expect(const Value& expected, const std::string& message) {
    const Value snap = snapshot();
    Value got = Value::object();
    for (auto it = expected.begin(); it != expected.end(); ++it) got[it.key()] = snap.value(it.key(), Value());
    EXPECT_JSON(got, expected) << message;
}

Value Page::text(const std::string& css) {
    return eval("(s) => { const e = document.querySelector(s); return e ? e.textContent : null; }",
                Value::array({css}));
}

Value Page::value(const std::string& css) {
    return eval("(s) => document.querySelector(s).value", Value::array({css}));
}

bool Page::hasClass(const std::string& css, const std::string& cls) {
    return eval("(s, c) => document.querySelector(s).classList.contains(c)", Value::array({css, cls})).get<bool>();
}

Value Page::status() {
    return eval(R"JS(() => {
      const s = document.getElementById("status");
      return { text: s.textContent, error: s.classList.contains("is-error") };
    })JS");
}

bool Page::shown(const std::string& css) {
    return eval("(s) => { const e = document.querySelector(s); return !!e && e.getClientRects().length > 0; }",
                Value::array({css}))
        .get<bool>();
}

void Page::click(const std::string& css) { wd_.click(wd_.findElement(css)); }

void Page::dblclick(const std::string& css) {
    const std::string id = wd_.findElement(css);
    const Value down{{"type", "pointerDown"}, {"button", 0}};
    const Value up{{"type", "pointerUp"}, {"button", 0}};
    wd_.performActions(testing::mouseActions({testing::pointerOver(id), down, up, down, up}));
}

void Page::hover(const std::string& css) {
    wd_.performActions(testing::mouseActions({testing::pointerOver(wd_.findElement(css))}));
}

void Page::type(const std::string& css, const std::string& text) {
    const std::string id = wd_.findElement(css);
    wd_.clear(id);
    if (!text.empty()) wd_.sendKeys(id, text);
}

void Page::press(const std::string& css, const std::string& key) { wd_.sendKeys(wd_.findElement(css), key); }

void Page::pressFocused(const std::string& key) {
    wd_.performActions(Value::array({Value{{"type", "key"},
                                           {"id", "keyboard"},
                                           {"actions", Value::array({Value{{"type", "keyDown"}, {"value", key}},
                                                                     Value{{"type", "keyUp"}, {"value", key}}})}}}));
}

void Page::quiet() {
    eval("() => { for (const a of document.getAnimations()) if (a.animationName === 'flick') a.finish(); }");
    waitFor("() => document.getAnimations().every((a) => a.playState !== 'running')", Value::array(),
            "transitions to end");
}

fs::path Page::screenshot(const std::string& name) {
    quiet();
    const fs::path png = artifacts_ / (name + ".png");
    wd_.screenshot(png);
    return png;
}

// ---- PageTest ---------------------------------------------------------------------------------

namespace {

// What one suite stands on, in the order it is set up (and the reverse of its tear-down).
struct Suite {
    std::unique_ptr<testing::TempDir> scratch;
    Engine engine;
    std::unique_ptr<PageServer> server;
    std::unique_ptr<testing::Xvfb> xvfb;
    std::unique_ptr<testing::WebDriverSession> wd;
    std::unique_ptr<Page> page;
};
std::unique_ptr<Suite> suite;
std::string setUpFailure;

std::string suiteTag() {
    const ::testing::TestSuite* s = ::testing::UnitTest::GetInstance()->current_test_suite();
    return s ? s->name() : "page";
}

}  // namespace

void PageTest::SetUpTestSuite() {
    setUpFailure.clear();
    try {
        auto s = std::make_unique<Suite>();
        s->scratch = std::make_unique<testing::TempDir>();
        s->engine = engineFromEnvironment(s->scratch->path());
        const fs::path artifacts =
            fs::path(env("ORVEX_PAGE_ARTIFACTS", "/tmp/orvex-page-artifacts")) / s->engine.name;
        fs::create_directories(artifacts);
        const std::string tag = suiteTag();
        s->server = std::make_unique<PageServer>(env("ORVEX_PAGE_DIR", ORVEX_PAGE_DIR_DEFAULT), ORVEX_FAKE_BRIDGE_JS);
        testing::WebDriverSession::Options o;
        o.driver = s->engine.driver;
        o.driverArgs = s->engine.driverArgs;
        o.capabilities = s->engine.capabilities;
        o.log = artifacts / ("driver-" + tag + ".log");
        o.startLimit = 60s;
        o.timeouts = Value{{"script", 30000}, {"pageLoad", 30000}, {"implicit", 0}};
        if (s->engine.needsDisplay) {
            s->xvfb = std::make_unique<testing::Xvfb>(ORVEX_XVFB_EXE, "1400x1000x24", artifacts / ("xvfb-" + tag + ".log"));
            o.env = s->xvfb->environment();
        }
        s->wd = std::make_unique<testing::WebDriverSession>(o);
        s->page = std::make_unique<Page>(*s->wd, *s->server, artifacts);
        s->page->fitViewport();
        suite = std::move(s);
    } catch (const std::exception& e) {
        setUpFailure = e.what();
    }
}

void PageTest::TearDownTestSuite() { suite.reset(); }

void PageTest::SetUp() {
    if (!suite) GTEST_FAIL() << "the page suite did not start: " << setUpFailure;
}

// Whatever a test did, the page must not have thrown.
void PageTest::TearDown() {
    if (!suite) return;
    try {
        const Value errors = page().eval("() => (window.fakeBridge ? window.fakeBridge.pageErrors() : [])");
        EXPECT_JSON(errors, Value::array()) << "uncaught errors in the page";
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot read the page's errors: " << e.what();
    }
}

Page& PageTest::page() { return *suite->page; }

const std::string& PageTest::engineName() { return suite->engine.name; }

// ---- fixtures ---------------------------------------------------------------------------------

const char* const kGameRoot = "/home/player/.steam/steam/steamapps/common/Hogwarts Legacy";

Value servers() {
    return J(R"([
      {"id": "great-hall", "name": "The Great Hall", "address": "hall.orvex.gg:7777", "region": "EU West",
       "tags": ["Featured", "Roleplay"], "max_players": 64, "players_online": 41, "ping_ms": 23, "featured": true},
      {"id": "hogsmeade", "name": "Hogsmeade Nights", "address": "203.0.113.7:7777", "region": "US East",
       "tags": ["PvE", "Events"], "max_players": 32, "players_online": 27, "ping_ms": 64, "featured": false},
      {"id": "forest", "name": "Forbidden Forest", "address": "forest.example.net:7777", "region": "Asia Pacific",
       "tags": ["Hardcore"], "max_players": 40, "players_online": 12, "ping_ms": 148, "featured": false},
      {"id": "duel", "name": "Duelling Club", "address": "duel.example.org:7780", "region": "",
       "tags": null, "max_players": 16, "players_online": 0, "ping_ms": 0, "featured": false}
    ])");
}

Value profile() {
    return J(R"({"display_name": "Elowen Thorne", "discord_handle": "@elowen", "avatar_seed": "@elowen",
                 "signed_in_at": "2026-03-14T18:20:00Z"})");
}

Value statusReady() {
    Value v = J(R"({"game_found": true, "game_running": false, "channel": "release", "version": "0.1.0", "busy": false})");
    Value out{{"game_root", kGameRoot}};
    return merged(out, v);
}

Value settings() {
    Value v = J(R"({"channel": "release", "install_path": "", "cache_bytes": 734003200, "launcher_version": "0.1.0"})");
    v["game_root"] = kGameRoot;
    return v;
}

Value update() {
    return J(R"({"Available": true, "Mandatory": false, "Version": "0.2.0",
      "URL": "https://cdn.orvex.gg/launcher/release/orvex-launcher-0.2.0.exe",
      "SHA256": "9f2c1e0d8b7a6f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0f9e8d7c", "Size": 18874368,
      "Notes": "Faster staging of client files.\nServer browser remembers your last fireplace.\nFixes a crash when Steam was closed."})");
}

Value baseline(const Value& overrides) {
    Value answers{{"GetProfile", ok(profile())},        {"GetLastServer", ok("")},
                  {"GetLastPlayer", ok("Elowen Thorne")}, {"ListServers", ok(servers())},
                  {"GetStatus", ok(statusReady())},      {"GetSettings", ok(settings())}};
    if (overrides.contains("answers")) answers = merged(answers, overrides["answers"]);
    Value out = overrides;
    out["answers"] = answers;
    return out;
}

}  // namespace orvex::pagetest
