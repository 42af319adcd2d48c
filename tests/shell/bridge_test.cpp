// The bridge every window shell shares: the page's messages, the scripts that answer the page,
// their order, calls that overlap, the page's origin, and the embedded files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "shell/bridge.h"
#include "shell/pagefiles.h"
#include "support/tempdir.h"

namespace orvex {

// tests/shell/embed, embedded by the build as the launcher embeds its page.
std::span<const PageFile> embedTestFiles();

namespace {

using namespace std::chrono_literals;
using bridge::Call;
using bridge::WindowRequest;

TEST(PageMessageTest, ReadsCallsAndWindowRequests) {
    auto call = bridge::parsePageMessage(R"({"kind":"call","id":"k2:7","op":"SetChannel","args":["dev",{"a":[1]}]})");
    ASSERT_TRUE(call) << call.error().message();
    const Call& c = std::get<Call>(*call);
    EXPECT_EQ(c.id, "k2:7");
    EXPECT_EQ(c.op, "SetChannel");
    EXPECT_EQ(c.args, json::parse(R"(["dev",{"a":[1]}])").value());

    const std::pair<const char*, WindowRequest> requests[] = {
        {R"({"kind":"minimise"})", WindowRequest::Minimise},
        {R"({"kind":"quit"})", WindowRequest::Quit},
        {R"({"kind":"drag","extra":1})", WindowRequest::StartDrag},
    };
    for (const auto& [text, want] : requests) {
        auto r = bridge::parsePageMessage(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(std::get<WindowRequest>(*r), want) << text;
    }
    auto ready = bridge::parsePageMessage(R"({"kind":"ready"})");
    ASSERT_TRUE(ready);
    EXPECT_TRUE(std::holds_alternative<bridge::PageReady>(*ready));
}

// A message nested as deep as it likes is refused before anything is built from it; the page's
// own messages and texts that only look deep pass.
TEST(PageMessageTest, RefusesDeepNestingBeforeParsing) {
    const auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    const auto callWith = [](const std::string& args) {
        return R"({"kind":"call","id":"a:1","op":"SetChannel","args":)" + args + "}";
    };
    struct Case {
        std::string name, text;
        bool refused;
    };
    const Case cases[] = {
        {"arrays at the limit", callWith(nested(bridge::kMaxMessageDepth - 1, "[", "]")), false},
        {"arrays past the limit", callWith(nested(bridge::kMaxMessageDepth, "[", "]")), true},
        {"objects past the limit", callWith("[" + nested(bridge::kMaxMessageDepth, R"({"a":)", "}") + "]"), true},
        {"200000 levels", nested(200000, "[", "]"), true},
        {"200000 unclosed", std::string(200000, '['), true},
        {"brackets in a text", callWith(R"([")" + std::string(100000, '[') + R"(\"[{"])"), false},
    };
    for (const Case& c : cases) {
        auto r = bridge::parsePageMessage(c.text);
        if (c.refused) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), "nested deeper than 32 levels") << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        }
    }
}

TEST(PageMessageTest, RefusesWhatIsNotAMessage) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "not JSON: "},
        {"{\"kind\":", "not JSON: "},
        {"[\"call\"]", "not an object"},
        {"{}", "no kind"},
        {R"({"kind":3})", "no kind"},
        {R"({"kind":"reload"})", "unknown kind \"reload\""},
        {R"({"kind":"call","op":"GetStatus","args":[]})", "a call needs an id"},
        {R"({"kind":"call","id":"","op":"GetStatus","args":[]})", "a call needs an id"},
        {R"({"kind":"call","id":7,"op":"GetStatus","args":[]})", "a call needs an id"},
        {R"({"kind":"call","id":"a:1","args":[]})", "a call needs an operation name"},
        {R"({"kind":"call","id":"a:1","op":null,"args":[]})", "a call needs an operation name"},
        {R"({"kind":"call","id":"a:1","op":"GetStatus"})", "a call's arguments must be a list"},
        {R"({"kind":"call","id":"a:1","op":"GetStatus","args":{"0":1}})", "a call's arguments must be a list"},
    };
    for (const Case& c : cases) {
        auto r = bridge::parsePageMessage(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.text << " -> " << r.error().message();
    }
}

// The arguments a delivery script passes, read back as JSON: what the page's bridge receives.
json::Value deliveredArguments(const std::string& script, std::string_view function) {
    const std::string head = "window.__orvexBridge&&window.__orvexBridge." + std::string(function) + "(";
    EXPECT_TRUE(script.starts_with(head)) << script;
    EXPECT_TRUE(script.ends_with(")")) << script;
    auto args = json::parse("[" + script.substr(head.size(), script.size() - head.size() - 1) + "]");
    EXPECT_TRUE(args) << script;
    return args.value_or(json::Value());
}

TEST(DeliveryScriptTest, CarriesTextsUnchanged) {
    const std::string texts[] = {
        "unknown channel — try release, staging or dev",
        "quotes \" and ' and back\\slash\nnew line\ttab",
        "</script><script>alert(1)</script> & <b>",
        "line\u2028separator\u2029and NUL \x01",
        "Zaubern ✕ …",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(deliveredArguments(bridge::failureScript("k:1", text), "reject"), json::Value::array({"k:1", text}));
        EXPECT_EQ(deliveredArguments(bridge::resultScript("k:2", text), "resolve"), json::Value::array({"k:2", text}));
        const std::string script = bridge::eventScript("progress", {{{"percent", 5}, {"status", text}}});
        EXPECT_EQ(deliveredArguments(script, "emit"),
                  json::Value::array({"progress", json::Value::array({{{"percent", 5}, {"status", text}}})}));
        // U+2028 would end a line of script; every text reaches the page escaped.
        EXPECT_EQ(script.find("\u2028"), std::string::npos);
    }
}

TEST(DeliveryScriptTest, ReplacesBytesThatAreNotUtf8) {
    // A file name in an error message need not be UTF-8; the engine would drop the whole script
    // and the page would wait for ever.
    const std::string message = "remove /tmp/caf\xE9\xFF/x: Permission denied \xED\xA0\x80 \xF4\x90\x80\x80 ok \xC3\xA9";
    const json::Value args = deliveredArguments(bridge::failureScript("k:1", message), "reject");
    EXPECT_EQ(args[1], "remove /tmp/caf\uFFFD\uFFFD/x: Permission denied \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD ok é");
}

TEST(DeliveryScriptTest, KeepsValuesInTheirJsonForm) {
    const json::Value values[] = {
        nullptr, true, 0, -12, 3.5, "", json::Value::array(), json::Value::object(),
        json::parse(R"({"game_root":"/home/p/Hogwarts Legacy","game_found":true,"servers":[{"name":"EU","players":3}]})")
            .value(),
    };
    for (const json::Value& v : values)
        EXPECT_EQ(deliveredArguments(bridge::resultScript("k:9", v), "resolve"), json::Value::array({"k:9", v}));
}

TEST(OriginTest, OnlyTheSameSchemeAndHostAreInside) {
    struct Case {
        const char* url;
        bool inside;
    };
    const Case cases[] = {
        {"orvex://app/", true},
        {"orvex://app", true},
        {"orvex://app/index.html?x=1#top", true},
        {"ORVEX://APP/style.css", true},
        {"orvex://app?x", true},
        {"orvex://app#x", true},
        {"orvex://app.evil/", false},
        {"orvex://app:80/", false},
        {"orvex://user@app/", false},
        {"orvex://evil/app/", false},
        {"orvex:app/index.html", false},
        {"orvex:///app/", false},
        {"https://app/", false},
        {"https://orvex.gg/orvex://app/", false},
        {"about:blank", false},
        {"", false},
        {"data:text/html,orvex://app/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bridge::isInsideOrigin(c.url, "orvex://app"), c.inside) << c.url;
}

TEST(OriginTest, OnlyAFragmentKeepsTheDocument) {
    struct Case {
        const char* from;
        const char* to;
        bool same;
    };
    const Case cases[] = {
        {"https://orvex.example/", "https://orvex.example/#top", true},
        {"https://orvex.example/#top", "https://orvex.example/#end", true},
        {"https://orvex.example/#top", "https://orvex.example/", false},
        {"https://orvex.example/", "https://orvex.example/", false},
        {"https://orvex.example/", "https://orvex.example/index.html#top", false},
        {"", "https://orvex.example/#top", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bridge::isSameDocument(c.from, c.to), c.same) << c.from << " -> " << c.to;
}

TEST(PageFilesTest, EmbedsEveryByteAndItsType) {
    const std::span<const PageFile> files = embedTestFiles();
    ASSERT_EQ(files.size(), 4u);

    const PageFile* bytes = findPageFile(files, "/bytes.bin");
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(bytes->bytes.size(), 768u);
    for (std::size_t i = 0; i < bytes->bytes.size(); ++i) ASSERT_EQ(bytes->bytes[i], i % 256) << i;
    EXPECT_EQ(bytes->mimeType, "application/octet-stream");

    const PageFile* empty = findPageFile(files, "/empty.txt");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->bytes.size(), 0u);
    EXPECT_EQ(empty->mimeType, "text/plain; charset=utf-8");

    const PageFile* index = findPageFile(files, "/");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->path, "index.html");
    EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
    EXPECT_EQ(std::string(index->bytes.begin(), index->bytes.end()), "<!DOCTYPE html>\n<p>Zaubern ✕ — …</p>\n");
}

TEST(PageFilesTest, FindsFilesByTheAddressPath) {
    const std::span<const PageFile> files = embedTestFiles();
    struct Case {
        const char* path;
        const char* want;  // nullptr: no file
    };
    const Case cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/index.html?x=1#y", "index.html"},
        {"/fonts/sub%20dir/face.woff2", "fonts/sub dir/face.woff2"},
        {"/fonts/sub dir/face.woff2", "fonts/sub dir/face.woff2"},
        {"/%62ytes.bin", "bytes.bin"},
        {"/fonts/", nullptr},
        {"/fonts", nullptr},
        {"/nothing.css", nullptr},
        {"/../index.html", nullptr},
        {"/%zzindex.html", nullptr},
        {"/index.html%", nullptr},
        {"/Index.html", nullptr},
    };
    for (const Case& c : cases) {
        const PageFile* f = findPageFile(files, c.path);
        if (!c.want) {
            EXPECT_EQ(f, nullptr) << c.path;
        } else {
            ASSERT_NE(f, nullptr) << c.path;
            EXPECT_EQ(f->path, c.want) << c.path;
        }
    }
    const PageFile* font = findPageFile(files, "/fonts/sub%20dir/face.woff2");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->mimeType, "font/woff2");
}

TEST(DeliveryQueueTest, KeepsTheOrderOfEachProducerAndWakesOncePerDrain) {
    std::atomic<int> wakes{0};
    bridge::DeliveryQueue queue([&] { ++wakes; });
    queue.pageReady();
    constexpr int kThreads = 4, kItems = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) queue.push(std::to_string(t) + ":" + std::to_string(i));
        });
    std::vector<std::string> delivered;
    int drains = 0;
    while (delivered.size() < kThreads * kItems) {
        queue.drain([&](const std::string& s) { delivered.push_back(s); });
        ++drains;
        std::this_thread::yield();
    }
    for (auto& p : producers) p.join();

    std::vector<int> next(kThreads, 0);
    for (const std::string& s : delivered) {
        const int t = std::stoi(s.substr(0, s.find(':')));
        EXPECT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[t]++) << "producer " << t;
    }
    EXPECT_LE(wakes.load(), drains + 1) << "no second wake while one is pending";
    EXPECT_GE(wakes.load(), 1);
}

TEST(DeliveryQueueTest, HoldsItemsWhileNoPageCanTakeThem) {
    int wakes = 0;
    bridge::DeliveryQueue queue([&] { ++wakes; });
    std::vector<std::string> delivered;
    const auto drain = [&] { queue.drain([&](const std::string& s) { delivered.push_back(s); }); };

    // The page is still loading: nothing wakes the window, nothing is handed over.
    queue.push("a");
    queue.push("b");
    drain();
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(delivered.empty());

    // Its bridge is ready: what waited goes, in order, and later items follow.
    queue.pageReady();
    EXPECT_EQ(wakes, 1);
    queue.push("c");
    drain();
    EXPECT_EQ(delivered, (std::vector<std::string>{"a", "b", "c"}));

    // A new document is on its way (a reload): items wait for its bridge.
    queue.pageLeft();
    queue.push("d");
    drain();
    EXPECT_EQ(delivered.size(), 3u);
    queue.pageReady();
    drain();
    EXPECT_EQ(delivered.back(), "d");
    EXPECT_EQ(wakes, 2);
}

// A shell that hands a drained batch to the page one item at a time may see the page leave with
// items of the batch still in its hands: they wait for the next document, before newer ones.
TEST(DeliveryQueueTest, ItemsPutBackGoFirstToTheNextDocument) {
    int wakes = 0;
    bridge::DeliveryQueue queue([&] { ++wakes; });
    queue.pageReady();
    for (const char* item : {"a", "b", "c"}) queue.push(item);
    std::deque<std::string> inHand;
    queue.drain([&](const std::string& s) { inHand.push_back(s); });
    inHand.pop_front();  // "a" reached the page; then it left
    queue.pageLeft();
    queue.push("d");
    queue.putBack(std::move(inHand));
    EXPECT_EQ(wakes, 1) << "nothing wakes the window while no page can take items";

    queue.pageReady();
    EXPECT_EQ(wakes, 2);
    std::vector<std::string> delivered;
    queue.drain([&](const std::string& s) { delivered.push_back(s); });
    EXPECT_EQ(delivered, (std::vector<std::string>{"b", "c", "d"}));

    queue.close();
    queue.putBack({"e"});
    queue.pageReady();
    queue.drain([&](const std::string& s) { delivered.push_back(s); });
    EXPECT_EQ(delivered.size(), 3u);
}

TEST(DeliveryQueueTest, DropsEverythingOnceClosed) {
    int wakes = 0;
    bridge::DeliveryQueue queue([&] { ++wakes; });
    queue.pageReady();
    queue.push("a");
    queue.close();
    queue.push("b");
    queue.pageReady();
    std::vector<std::string> delivered;
    queue.drain([&](const std::string& s) { delivered.push_back(s); });
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(wakes, 1);
}

// A window's thread in miniature: it drains whenever the bridge wakes it.
class FakeWindowThread {
public:
    std::function<void()> wake() {
        return [this] {
            std::lock_guard lock(m_);
            woken_ = true;
            cv_.notify_all();
        };
    }
    // The bridge stays alive while it is served; the last call to end may otherwise take it. The
    // page in it is ready from the start.
    void serve(std::shared_ptr<bridge::Bridge> b) {
        b->receive(R"({"kind":"ready"})");
        thread_ = std::thread([this, b] {
            std::unique_lock lock(m_);
            while (!stop_) {
                cv_.wait(lock, [&] { return woken_ || stop_; });
                if (stop_) break;  // the bridge may be gone by now
                woken_ = false;
                lock.unlock();
                b->queue().drain([&](const std::string& s) {
                    std::lock_guard l(m_);
                    delivered_.push_back(s);
                    cv_.notify_all();
                });
                lock.lock();
            }
        });
    }
    ~FakeWindowThread() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }
    // Waits until `count` scripts have been delivered; returns them all.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 30s, [&] { return delivered_.size() >= count; });
        return delivered_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false, stop_ = false;
    std::vector<std::string> delivered_;
    std::thread thread_;
};

std::string callMessage(const std::string& id, const std::string& op, const json::Value& args = json::Value::array()) {
    return json::write({{"kind", "call"}, {"id", id}, {"op", op}, {"args", args}}, 0);
}

TEST(BridgeTest, CallsOverlapAndEachAnswerFollowsItsEvents) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    FakeWindowThread window;
    std::shared_ptr<bridge::Bridge> b;
    b = std::make_shared<bridge::Bridge>(
        [&](std::string_view op, const json::Value& args, const std::function<void()>& admitted) -> CallResult {
            if (op == "Slow") {
                // Like a play session: its claim is made at once, the long part goes on beside
                // the calls after it.
                admitted();
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return released; });
                return json::Value("slow done");
            }
            if (op == "Emits") {
                b->emit("progress", json::Value::array({args[0]}));
                b->emit("status", json::Value::array({nullptr}));
                return json::Value(nullptr);
            }
            if (op == "Fails") return std::unexpected(std::string("could not reach Orvex CDN: HTTP 404 — …"));
            return json::Value::array({op, args});
        },
        window.wake());
    window.serve(b);

    EXPECT_EQ(b->receive(callMessage("s:1", "Slow")), std::nullopt);
    EXPECT_EQ(b->receive(callMessage("s:2", "Echo", {1, "two"})), std::nullopt);
    EXPECT_EQ(b->receive(callMessage("s:3", "Emits", {42})), std::nullopt);
    EXPECT_EQ(b->receive(callMessage("s:4", "Fails")), std::nullopt);
    const std::vector<std::string> before = window.waitFor(5);
    ASSERT_EQ(before.size(), 5u) << "everything but the slow call answered while it runs";

    // Each call's answer comes after the events it produced, whatever else ran meanwhile.
    const auto indexOf = [&](const std::string& needle) {
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    EXPECT_GE(indexOf(R"(resolve("s:2",["Echo",[1,"two"]]))"), 0);
    EXPECT_GE(indexOf(R"(reject("s:4","could not reach Orvex CDN: HTTP 404 — …"))"), 0);
    const int progress = indexOf(R"(emit("progress",[42]))"), status = indexOf(R"(emit("status",[null]))"),
              answer = indexOf(R"(resolve("s:3",null))");
    ASSERT_GE(progress, 0);
    EXPECT_LT(progress, status);
    EXPECT_LT(status, answer);

    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    const std::vector<std::string> after = window.waitFor(6);
    ASSERT_EQ(after.size(), 6u);
    EXPECT_EQ(after.back(), R"(window.__orvexBridge&&window.__orvexBridge.resolve("s:1","slow done"))");
    b->waitForCalls();
}

TEST(BridgeTest, HandsWindowRequestsBackAndDropsWhatIsNotAMessage) {
    FakeWindowThread window;
    int calls = 0;
    auto b = std::make_shared<bridge::Bridge>(
        [&](std::string_view, const json::Value&, const std::function<void()>&) -> CallResult {
            ++calls;
            return json::Value(nullptr);
        },
        window.wake());
    EXPECT_EQ(b->receive(R"({"kind":"quit"})"), WindowRequest::Quit);
    EXPECT_EQ(b->receive(R"({"kind":"minimise"})"), WindowRequest::Minimise);
    EXPECT_EQ(b->receive(R"({"kind":"drag"})"), WindowRequest::StartDrag);
    EXPECT_EQ(b->receive("not a message"), std::nullopt);
    EXPECT_EQ(b->receive(R"({"kind":"call","op":"GetStatus","args":[]})"), std::nullopt);
    EXPECT_EQ(b->receive(std::string(200000, '[')), std::nullopt);
    b->waitForCalls();
    EXPECT_EQ(calls, 0);
    std::vector<std::string> delivered;
    b->queue().drain([&](const std::string& s) { delivered.push_back(s); });
    EXPECT_TRUE(delivered.empty());
}

// Each call holds the next back until it has made its effect: calls that arrive together take
// effect in the order they came, whether they say so early or by returning.
TEST(BridgeTest, CallsTakeEffectInThePagesOrder) {
    FakeWindowThread window;
    std::mutex m;
    std::vector<int> effects;
    auto b = std::make_shared<bridge::Bridge>(
        [&](std::string_view op, const json::Value& args, const std::function<void()>& admitted) -> CallResult {
            {
                std::lock_guard lock(m);
                effects.push_back(args[0].get<int>());
            }
            if (op == "Early") admitted();
            return json::Value(nullptr);
        },
        window.wake());
    window.serve(b);
    constexpr int kCalls = 400;
    for (int i = 0; i < kCalls; ++i)
        b->receive(callMessage("o:" + std::to_string(i), i % 3 == 0 ? "Early" : "Late", {i}));
    EXPECT_EQ(window.waitFor(kCalls).size(), static_cast<std::size_t>(kCalls));
    b->waitForCalls();
    std::vector<int> want(kCalls);
    for (int i = 0; i < kCalls; ++i) want[i] = i;
    EXPECT_EQ(effects, want);
}

// A message too deep for any recursive walk is dropped, and the bridge goes on answering.
TEST(BridgeTest, SurvivesAMessageNestedTwoHundredThousandLevels) {
    FakeWindowThread window;
    auto b = std::make_shared<bridge::Bridge>(
        [&](std::string_view op, const json::Value& args, const std::function<void()>&) -> CallResult {
            return json::Value::array({op, args});
        },
        window.wake());
    window.serve(b);
    std::string deep = R"({"kind":"call","id":"d:1","op":"SetChannel","args":[)";
    deep += std::string(200000, '[') + std::string(200000, ']') + "]}";
    EXPECT_EQ(b->receive(deep), std::nullopt);
    EXPECT_EQ(b->receive(callMessage("d:2", "GetStatus")), std::nullopt);
    const std::vector<std::string> delivered = window.waitFor(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], R"(window.__orvexBridge&&window.__orvexBridge.resolve("d:2",["GetStatus",[]]))");
    b->waitForCalls();
}

// The page's radio buttons clicked in quick succession: the channel clicked last is the one in
// memory and on disk, round after round, with the real service behind the bridge.
TEST(BridgeTest, QuickChannelChangesLandInThePagesOrder) {
    testing::TempDir tmp;
    AppOptions options;
    options.configPath = tmp / "orvex-launcher.json";
    options.content = ContentService{"localhost:1", 5s};  // nothing there: the list refresh fails at once
    App app(Config{}, options);
    FakeWindowThread window;
    auto b = std::make_shared<bridge::Bridge>(
        [&](std::string_view op, const json::Value& args, const std::function<void()>& admitted) {
            return app.call(op, args, admitted);
        },
        window.wake());
    window.serve(b);
    constexpr int kRounds = 200;
    const char* channels[] = {"staging", "dev"};
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string first = channels[round % 2], second = channels[(round + 1) % 2];
        b->receive(callMessage("c:" + std::to_string(2 * round), "SetChannel", {first}));
        b->receive(callMessage("c:" + std::to_string(2 * round + 1), "SetChannel", {second}));
        b->waitForCalls();
        auto saved = loadConfig(options.configPath);
        ASSERT_TRUE(saved) << saved.error().message();
        wrong += saved->Channel != second || app.GetSettings().Channel != second;
    }
    EXPECT_EQ(window.waitFor(2 * kRounds).size(), 2u * kRounds);
    EXPECT_EQ(wrong, 0) << "rounds that kept the older channel, of " << kRounds;
    app.waitForTasks();
}

}  // namespace
}  // namespace orvex
