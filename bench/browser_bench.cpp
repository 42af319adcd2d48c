// The server browser with 5,000 servers in headless Chromium: how long the page takes to draw the
// list when it arrives, and to filter it again on each keystroke of a search, each time with the
// style and layout work that the change causes (forced at once, so it is counted), and each task
// that the drawing leaves for after it. One frame at 60 Hz is 16.7 ms; the goal is that each of
// them fits in 16 ms.
//
//   build/default/bench/orvex-browser-bench [--servers N] [--rounds N] [--page DIR]
//
// --page is a staged page (a build's page/ folder; by default this build's). Needs chromium and
// chromedriver (scripts/install-deps.sh). Exits 1 when a figure is over the budget.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pageserver.h"
#include "support/tempdir.h"
#include "support/webdriver_linux.h"

namespace {

using orvex::json::Value;
namespace fs = std::filesystem;
namespace pagetest = orvex::pagetest;
namespace testing = orvex::testing;

Value serverList(int n) {
    static const char* const regions[] = {"EU West", "EU North", "US East", "US West", "Asia Pacific", "South America", ""};
    static const char* const tags[] = {"PvE", "PvP", "Roleplay", "Events", "Hardcore", "Casual", "Duels", "Quidditch"};
    static const char* const words[] = {"Great", "Hall",  "Hogsmeade", "Château", "Étoile", "Forest",
                                        "Tower", "Hollow", "Dungeon",  "Keep",    "Nights", "Club"};
    Value out = Value::array();
    for (int i = 0; i < n; ++i) {
        out.push_back(Value{
            {"id", "s" + std::to_string(i)},
            {"name", fmt::format("{} {} {}", words[i % 12], words[(i * 7) % 12], i)},
            {"address", fmt::format("10.{}.{}.{}:7777", (i >> 16) & 255, (i >> 8) & 255, i & 255)},
            {"region", regions[i % 7]},
            {"tags", Value::array({tags[i % 8], tags[(i * 3 + 1) % 8]})},
            {"max_players", 64},
            {"players_online", (i * 37) % 65},
            {"ping_ms", (i * 13) % 200},
            {"featured", i % 97 == 0},
        });
    }
    return out;
}

// Runs in the page. The list arrives as the service's event does; then, 300 ms later (a player
// who sees the list and starts to type), the search changes as a player's keystrokes do, each in a
// task of its own 30 ms after the last (fast typing), and each step's figure is the time until its
// script and the style and layout it causes (forced at once, so it is counted) are done.
constexpr const char* kMeasureInPage = R"JS(
  const [servers, queries, done] = arguments;
  const search = document.getElementById("server-search");
  const list = document.getElementById("server-list");
  const layout = () => list.getBoundingClientRect().height + list.lastElementChild.getBoundingClientRect().top;
  // The bridge hands the page a parsed copy of the event's JSON; that copy is the bridge's work,
  // made and timed before the page's.
  const c0 = performance.now();
  const parsed = JSON.parse(JSON.stringify(servers));
  const copy = performance.now() - c0;
  // What the drawing leaves for the tasks after it (timers without a delay, and those they set in
  // turn) is timed task by task: each of them has to fit in a frame as well.
  const plainTimeout = window.setTimeout;
  const after = [];
  window.setTimeout = (f, delay, ...rest) => typeof f !== "function" || delay > 0 ? plainTimeout(f, delay, ...rest)
    : plainTimeout((...a) => { const t = performance.now(); f(...a); after.push(performance.now() - t); }, delay, ...rest);
  const t0 = performance.now();
  window.fakeBridge.emitParsed("servers", parsed);
  layout();
  const render = performance.now() - t0;
  const steps = [];
  for (const q of queries) {
    for (let i = 1; i <= q.length; i++) steps.push(q.slice(0, i));
    for (let i = q.length - 1; i >= 0; i--) steps.push(q.slice(0, i));
  }
  const keys = [];
  const worst = [];
  const next = () => {
    window.setTimeout = plainTimeout;
    if (steps.length === 0) return finish();
    const value = steps.shift();
    const t = performance.now();
    search.value = value;
    search.dispatchEvent(new Event("input", { bubbles: true }));
    layout();
    const took = performance.now() - t;
    keys.push(took);
    worst.push([value, took]);
    setTimeout(next, 30);
  };
  // And a scroll to the middle of the whole list, drawn in the next frame.
  const finish = () => {
    const scroller = document.querySelector(".browser__scroll");
    const ts = performance.now();
    scroller.scrollTop = scroller.scrollHeight / 2;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      layout();
      done({ render, copy, after, keys, worst: worst.sort((a, b) => b[1] - a[1]).slice(0, 5), scroll: performance.now() - ts,
        drawn: list.querySelectorAll(".srow").length, count: document.getElementById("server-count").textContent });
    }));
  };
  plainTimeout(next, 300);)JS";

double percentile(std::vector<double> xs, double p) {
    std::sort(xs.begin(), xs.end());
    return xs[std::min(xs.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(xs.size())))];
}

std::string ms(double v) { return fmt::format("{:7.2f} ms", v); }
// The median as ms(), or "n/a" for no samples.
std::string median(const std::vector<double>& xs) { return xs.empty() ? fmt::format("{:>10}", "n/a") : ms(percentile(xs, 50)); }

const Value& benchConfig() {
    static const Value config = orvex::json::parse(R"({"answers": {"GetProfile": {"value": {"display_name": "Bench"}},
        "ListServers": {"value": []}, "GetStatus": {"value": {"game_found": true}}}})")
                                    .value();
    return config;
}

// A fresh page with the bench's answers, once it has settled its first status.
void freshPage(testing::WebDriverSession& wd, pagetest::PageServer& server) {
    wd.navigate(server.urlFor(benchConfig()));
    wd.executeAsync(R"JS(const done = arguments[arguments.length - 1];
      (function wait() { if (window.fakeBridge && window.fakeBridge.settledCount("GetStatus") > 0) done(); else setTimeout(wait, 10); })();)JS");
}

struct Breakdown {
    std::string what;
    std::vector<double> script, style, layout;
};

// The same steps once more on fresh pages, each in a script of its own between two readings of
// Chromium's performance counters (the renderer's main thread, by its own clock): how much of a
// step is script, how much style and how much layout, with what it leaves for the next two frames
// and the tasks due then (the stars' check after a resize) and, for the list, all it leaves for
// after it (its entries, search texts and filter choices, made in short tasks). The list is copied
// as the bridge would before the first reading.
std::vector<Breakdown> breakdown(testing::WebDriverSession& wd, pagetest::PageServer& server, const Value& servers,
                                 int rounds) {
    // A reading that lacks the durations (the renderer not yet counting) is taken again.
    const auto read = [&] {
        std::map<std::string, double> m;
        for (int attempt = 0; attempt < 20 && !m.contains("ScriptDuration"); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m.clear();
            const Value reading = wd.devToolsCommand("Performance.getMetrics");  // held: the loop reads into it
            for (const Value& metric : reading["metrics"])
                m[metric["name"].get<std::string>()] = metric["value"].get<double>();
        }
        return m;
    };
    const std::vector<std::pair<std::string, Value>> steps = {
        {"the list arrives and is drawn", nullptr},
        {"keystroke \"h\" (every drawn row changes)", "h"},
        {"keystroke \"ho\"", "ho"},
        {"keystroke \"\" (back to the whole list)", ""},
    };
    std::vector<Breakdown> got;
    for (const auto& [what, query] : steps) got.push_back({what, {}, {}, {}});
    for (int round = 0; round < std::max(3, rounds); ++round) {
        freshPage(wd, server);
        // A navigation may hand the page to a new renderer, whose counters start off.
        wd.devToolsCommand("Performance.enable", Value{{"timeDomain", "threadTicks"}});
        wd.execute("window.benchParsed = JSON.parse(JSON.stringify(arguments[0])); return 0;", Value::array({servers}));
        for (size_t k = 0; k < steps.size(); ++k) {
            wd.executeAsync("const done = arguments[arguments.length - 1]; setTimeout(done, 100);");
            const auto before = read();
            wd.execute(R"JS(const list = document.getElementById("server-list");
              if (arguments[0] === null) window.fakeBridge.emitParsed("servers", window.benchParsed);
              else { const s = document.getElementById("server-search"); s.value = arguments[0]; s.dispatchEvent(new Event("input", { bubbles: true })); }
              return list.getBoundingClientRect().height + list.lastElementChild.getBoundingClientRect().top;)JS",
                       Value::array({steps[k].second}));
            wd.executeAsync(R"JS(const done = arguments[arguments.length - 1];
              requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, arguments[0])));)JS",
                            Value::array({k == 0 ? 300 : 0}));
            const auto after = read();
            // A reading that still lacks the durations leaves this sample out.
            const auto spent = [&](const std::string& counter, std::vector<double>& into) {
                const auto a = after.find(counter), b = before.find(counter);
                if (a != after.end() && b != before.end()) into.push_back((a->second - b->second) * 1000);
            };
            spent("ScriptDuration", got[k].script);
            spent("RecalcStyleDuration", got[k].style);
            spent("LayoutDuration", got[k].layout);
        }
    }
    return got;
}

int run(int count, int rounds, const fs::path& pageDir) {
    testing::TempDir scratch;
    const pagetest::Engine engine = pagetest::engineNamed("chromium", scratch.path());
    pagetest::PageServer server(pageDir, ORVEX_FAKE_BRIDGE_JS);
    testing::WebDriverSession::Options o;
    o.driver = engine.driver;
    o.driverArgs = engine.driverArgs;
    o.capabilities = engine.capabilities;
    o.log = scratch / "driver.log";
    o.startLimit = std::chrono::seconds(60);
    o.timeouts = Value{{"script", 120000}, {"pageLoad", 30000}, {"implicit", 0}};
    testing::WebDriverSession wd(o);
    wd.setWindowRect(Value{{"width", 1100}, {"height", 800}});

    const Value servers = serverList(count);
    const Value queries = Value::array({"hogsmeade 42", "etoile", "10.0.3.", "quidditch"});
    std::vector<double> renders, copies, afters, keys, scrolls;
    Value last;
    for (int round = 0; round < rounds; ++round) {
        freshPage(wd, server);
        last = wd.executeAsync(kMeasureInPage, Value::array({servers, queries}), std::chrono::seconds(130));
        renders.push_back(last["render"].get<double>());
        copies.push_back(last["copy"].get<double>());
        for (const Value& a : last["after"]) afters.push_back(a.get<double>());
        for (const Value& k : last["keys"]) keys.push_back(k.get<double>());
        scrolls.push_back(last["scroll"].get<double>());
    }
    std::string slowest;
    for (const Value& w : last["worst"])
        slowest += fmt::format("{}\"{}\" {:.1f} ms", slowest.empty() ? "" : ", ", w[0].get<std::string>(), w[1].get<double>());
    fmt::print("server browser, {} servers, headless Chromium, {} rounds ({} rows drawn, count \"{}\")\n", count, rounds,
               last["drawn"].get<int>(), last["count"].get<std::string>());
    fmt::print("  list arrives, drawn      median {}   max {}   (the bridge's JSON copy before it: median {})\n",
               ms(percentile(renders, 50)), ms(*std::max_element(renders.begin(), renders.end())),
               ms(percentile(copies, 50)));
    if (!afters.empty())
        fmt::print("  the tasks it leaves      median {}   max {}   ({} in all)\n", ms(percentile(afters, 50)),
                   ms(*std::max_element(afters.begin(), afters.end())), afters.size());
    fmt::print("  keystroke, re-filtered   median {}   p95 {}   max {}   ({} keystrokes)\n", ms(percentile(keys, 50)),
               ms(percentile(keys, 95)), ms(*std::max_element(keys.begin(), keys.end())), keys.size());
    fmt::print("  scroll to the middle     median {}   (two frames, vsync waits included)\n", ms(percentile(scrolls, 50)));
    fmt::print("  slowest keystrokes of the last round: {}\n", slowest);
    const std::vector<Breakdown> parts = breakdown(wd, server, servers, rounds);
    fmt::print("  where the time goes, with the next two frames (the renderer's own clock, median of {} fresh pages):\n",
               std::max(3, rounds));
    for (const Breakdown& b : parts)
        fmt::print("    {:<40} script {}   style {}   layout {}\n", b.what, median(b.script), median(b.style),
                   median(b.layout));
    double worst = std::max(*std::max_element(keys.begin(), keys.end()), *std::max_element(renders.begin(), renders.end()));
    if (!afters.empty()) worst = std::max(worst, *std::max_element(afters.begin(), afters.end()));
    if (worst <= 16) {
        fmt::print("  every keystroke, the first drawing and the tasks it leaves fit in one 16 ms frame\n");
        return 0;
    }
    fmt::print("  OVER BUDGET: {} > 16 ms\n", ms(worst));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 5000;
    int rounds = 5;
    fs::path pageDir = ORVEX_PAGE_DIR_DEFAULT;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc || (a != "--servers" && a != "--rounds" && a != "--page")) {
            std::cerr << "usage: orvex-browser-bench [--servers N] [--rounds N] [--page DIR]\n";
            return 2;
        }
        const std::string v = argv[++i];
        try {
            if (a == "--page") pageDir = v;
            else if (a == "--servers") count = std::stoi(v);
            else rounds = std::stoi(v);
        } catch (const std::exception&) {
            std::cerr << a << " takes a number, not '" << v << "'\n";
            return 2;
        }
        if ((a == "--servers" || a == "--rounds") && (count < 1 || rounds < 1)) {
            std::cerr << a << " must be at least 1\n";
            return 2;
        }
    }
    try {
        return run(count, rounds, pageDir);
    } catch (const std::exception& e) {
        std::cerr << "orvex-browser-bench: " << e.what() << "\n";
        return 2;
    }
}
