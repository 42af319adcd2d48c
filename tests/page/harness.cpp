#include "harness.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

#include <httplib.h>

#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex::pagetest {

using namespace std::chrono_literals;

namespace {

std::string env(const char* name, const std::string& otherwise = "") {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : otherwise;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// A script element whose text nothing can close early.
std::string inlineScript(const std::string& source) {
    static const std::regex closing("</(script)", std::regex::icase);
    return "<script>" + std::regex_replace(source, closing, "<\\/$1") + "</script>";
}

std::string contentType(const fs::path& file) {
    static const std::map<std::string, std::string> types{
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"}, {".png", "image/png"}, {".svg", "image/svg+xml"}};
    const auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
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

// ---- PageServer -------------------------------------------------------------------------------

struct PageServer::Impl {
    fs::path dir;
    std::string bridge;  // fake-bridge.js
    httplib::Server http;
    std::thread thread;
    mutable std::mutex m;
    std::map<std::string, std::string> configs;  // by id, as JSON text
    int nextId = 1;
    std::vector<Request> requests;

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;  // already percent-decoded
        if (path == "/") path = "/index.html";
        std::error_code ec;
        const fs::path file = fs::weakly_canonical(dir / fs::path(path).relative_path(), ec);
        const auto [end, _] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
        const bool inside = !ec && end == dir.end();
        if (!inside || !fs::is_regular_file(file)) {
            record(path, 404);
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        record(path, 200);
        std::string body = testing::readAll(file);
        if (path == "/index.html") {
            std::string config = "{}";
            {
                std::lock_guard lock(m);
                const auto it = configs.find(req.get_param_value("fake"));
                if (it != configs.end()) config = it->second;
            }
            const std::string inject = inlineScript("window.__orvexFakeConfig = " + replaceAll(config, "<", "\\u003c") +
                                                    ";") +
                                       inlineScript(bridge);
            static const std::regex head("<head[^>]*>", std::regex::icase);
            std::smatch at;
            if (!std::regex_search(body, at, head)) {
                res.status = 500;
                res.set_content("index.html has no head", "text/plain");
                return;
            }
            body.insert(static_cast<size_t>(at.position(0) + at.length(0)), inject);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, contentType(file));
    }

    void record(const std::string& path, int status) {
        std::lock_guard lock(m);
        requests.push_back({path, status});
    }
};

PageServer::PageServer(fs::path pageDir) : impl_(std::make_unique<Impl>()) {
    impl_->dir = fs::canonical(pageDir);
    if (!fs::is_regular_file(impl_->dir / "index.html"))
        throw std::runtime_error("the page folder " + impl_->dir.string() + " holds no index.html");
    impl_->bridge = testing::readAll(fs::path(ORVEX_FAKE_BRIDGE_JS));
    if (impl_->bridge.empty()) throw std::runtime_error("cannot read " ORVEX_FAKE_BRIDGE_JS);
    impl_->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
    // Anything but GET is no request of the page's.
    const auto refuse = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->record(req.path, 404);
        res.status = 404;
        res.set_content("not found", "text/plain");
    };
    impl_->http.Post(".*", refuse);
    impl_->http.Put(".*", refuse);
    impl_->http.Delete(".*", refuse);
    const int port = impl_->http.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the page server cannot listen on loopback");
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    // The socket listens from the bind on: a request that comes before the loop runs waits.
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
}

PageServer::~PageServer() {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PageServer::urlFor(const Value& config) {
    std::lock_guard lock(impl_->m);
    const std::string id = std::to_string(impl_->nextId++);
    impl_->configs[id] = config.dump();
    return origin_ + "/?fake=" + id;
}

std::vector<PageServer::Request> PageServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->requests;
}

// ---- engines ----------------------------------------------------------------------------------

Engine engineFromEnvironment(const fs::path& scratch) {
    const std::string name = env("ORVEX_PAGE_ENGINE", "chromium");
    Engine e;
    e.name = name;
    if (name == "chromium") {
        e.driver = env("ORVEX_CHROMEDRIVER", "/usr/bin/chromedriver");
        e.capabilities = testing::chromeCapabilities(env("ORVEX_CHROMIUM", "/usr/bin/chromium"),
                                                     {"--headless=new", "--no-sandbox", "--disable-gpu",
                                                      "--no-first-run", "--disable-background-networking",
                                                      "--disable-component-update", "--disable-sync",
                                                      "--window-size=1100,720",
                                                      "--user-data-dir=" + (scratch / "profile").string()});
        return e;
    }
    if (name == "webkitgtk") {
        // The browser program must allow automation; Debian's libwebkit2gtk-4.1-0 ships
        // MiniBrowser, which does with --automation.
        e.needsDisplay = true;
        e.driver = env("ORVEX_WEBKITWEBDRIVER", "/usr/bin/WebKitWebDriver");
        e.driverArgs = {"--host=127.0.0.1"};
        fs::path browser = env("ORVEX_WEBKIT_BROWSER");
        std::vector<std::string> args;
        if (browser.empty()) {
            for (const char* p : {"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                                  "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                                  "/usr/libexec/webkit2gtk-4.1/MiniBrowser"}) {
                browser = p;
                if (fs::exists(browser)) break;
            }
            args = {"--automation"};
        } else {
            std::istringstream words(env("ORVEX_WEBKIT_BROWSER_ARGS"));
            for (std::string w; words >> w;) args.push_back(w);
        }
        e.capabilities = testing::webkitCapabilities(browser, args);
        return e;
    }
    throw std::invalid_argument("unknown page test engine '" + name + "' (known: chromium, webkitgtk)");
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
    const auto viewport = [&] { return eval("() => [innerWidth, innerHeight]"); };
    const Value want = Value::array({kWidth, kHeight});
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Value v = viewport();
        if (v == want) return;
        const Value rect = wd_.windowRect();
        wd_.setWindowRect(Value{{"width", rect.at("width").get<int>() + kWidth - v[0].get<int>()},
                                {"height", rect.at("height").get<int>() + kHeight - v[1].get<int>()}});
        // The engine may apply the new size to the page well after the call returns on a loaded
        // machine: wait for it, and only measure again (and correct again) if it never arrives.
        if (testing::waitUntil([&] { return viewport() == want; }, 10s, 50ms)) return;
    }
    const Value v = viewport();
    if (v != want) throw std::runtime_error("the viewport stays " + v.dump() + ", not [1100,720]");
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
        s->server = std::make_unique<PageServer>(env("ORVEX_PAGE_DIR", ORVEX_PAGE_DIR_DEFAULT));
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
