#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "support/https_server.h"
#include "support/stringsink.h"
#include "support/wait.h"
#include "base/jsondoc.h"
#include "buildinfo.h"

#ifdef _WIN32
#include <malloc.h>
#else
#include "devserve/devserver.h"
#endif

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::HttpsServer;
using orvex::testing::StringSink;

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new HttpsServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static HttpsServer* server;
};
HttpsServer* HttpTest::server = nullptr;

TEST_F(HttpTest, DeliversA200BodyWhole) {
    const std::string doc = R"({"hello": "world"})";
    server->write("docs/a.json", doc);
    StringSink sink;
    auto status = httpGet({.url = server->url("/docs/a.json")}, sink);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_TRUE(sink.opened);
    EXPECT_EQ(sink.body, doc);
}

TEST_F(HttpTest, AnEmpty200BodyStillOpensTheSink) {
    server->write("docs/empty.json", "");
    StringSink sink;
    auto status = httpGet({.url = server->url("/docs/empty.json")}, sink);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_TRUE(sink.opened);
}

TEST_F(HttpTest, OtherFinalStatusesAreReturnedWithoutTouchingTheSink) {
    for (int code : {204, 304, 403, 404, 500}) {
        SCOPED_TRACE(code);
        StringSink sink;
        auto status = httpGet({.url = server->url("/_test/status/" + std::to_string(code))}, sink);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, code);
        EXPECT_FALSE(sink.opened) << "nothing may be created for a refused response";
    }
    StringSink sink;
    auto missing = httpGet({.url = server->url("/no/such/file.json")}, sink);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, 404);
    EXPECT_FALSE(sink.opened);
}

TEST_F(HttpTest, FollowsRedirectsButNotForEver) {
    server->write("docs/target.json", "[1]");
    StringSink sink;
    auto status = httpGet({.url = server->url("/_test/redirect?to=/docs/target.json")}, sink);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(sink.body, "[1]");

    StringSink loop;
    auto looped = httpGet({.url = server->url("/_test/redirect-loop"), .timeout = 10s}, loop);
    ASSERT_FALSE(looped) << "a redirect loop must fail, not return a 3xx";
    EXPECT_FALSE(loop.opened);
}

TEST_F(HttpTest, ReadsAtMostMaxBodyBytes) {
    struct Case {
        const char* name;
        std::uint64_t served;
        std::uint64_t maxBody;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"shorter than the cap", 1000, 4096, 1000},
        {"exactly the cap", 4096, 4096, 4096},
        {"longer than the cap", 3 << 20, 1 << 20, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringSink sink;
        auto status = httpGet({.url = server->url("/_test/bytes/" + std::to_string(c.served)), .maxBody = c.maxBody}, sink);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, 200);
        EXPECT_EQ(sink.body.size(), c.want);
        EXPECT_EQ(sink.body.substr(0, 12), "0123456789ab");
    }
}

TEST_F(HttpTest, TheTimeLimitCoversHeadersAndBody) {
    for (const char* path : {"/_test/stall-headers/20000", "/_test/stall-body/20000"}) {
        SCOPED_TRACE(path);
        StringSink sink;
        const auto start = std::chrono::steady_clock::now();
        auto status = httpGet({.url = server->url(path), .timeout = 1500ms}, sink);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(status) << "a stalled exchange must fail";
        EXPECT_FALSE(status.error().message().empty());
        EXPECT_LT(took, 10s) << "the limit bounds the whole exchange";
    }
    // A slow body that finishes inside the limit is fine.
    StringSink sink;
    auto status = httpGet({.url = server->url("/_test/slow?bytes=2000&chunk=500&delay_ms=50"), .timeout = 10s}, sink);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(sink.body.size(), 2000u);
}

// The time limit can pass while a read is under way. The call returns, but the read may still
// complete afterwards (Wine finishes it only when the next bytes come), and those bytes must land
// in memory the exchange still owns, never in memory the call has freed and that is by then
// someone else's.
TEST_F(HttpTest, BytesThatComeAfterTheTimeLimitCorruptNothing) {
    // 10 bytes at once, 10 after 3.5 s, the last 10 after 7 s: the limit passes during the third
    // read, whose bytes come after the call has given up on it.
    StringSink sink;
    auto status = httpGet({.url = server->url("/_test/slow?bytes=30&chunk=10&delay_ms=3500"), .timeout = 5s}, sink);
    ASSERT_FALSE(status) << "the limit ends the exchange";

    // What the call freed is handed out again at once, zeroed, in blocks the size of a read.
    std::vector<std::vector<char>> blocks;
    for (int i = 0; i < 64; ++i) blocks.emplace_back(256 * 1024, '\0');
    auto untouched = [&] {
#ifdef _WIN32
        if (_heapchk() != _HEAPOK) return false;
#endif
        return std::ranges::all_of(blocks, [](const std::vector<char>& b) {
            return std::ranges::all_of(b, [](char c) { return c == '\0'; });
        });
    };
    // The late bytes come about a second after the call returned; nothing may change meanwhile.
    const auto until = std::chrono::steady_clock::now() + 4s;
    bool clean = true;
    while (clean && std::chrono::steady_clock::now() < until) {
        clean = untouched();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(clean) << "a read that ended after the call wrote into memory the call had freed";
}

TEST_F(HttpTest, SendsTheGivenHeadersAndKeepsNoCookies) {
    StringSink sink;
    auto status = httpGet({.url = server->url("/_test/cookie"),
                           .headers = {{"User-Agent", std::string(userAgent)}, {"Cache-Control", "no-cache"}}},
                          sink);
    ASSERT_TRUE(status) << status.error().message();
    auto headers = json::parse(sink.body);
    ASSERT_TRUE(headers) << sink.body;
    EXPECT_EQ(headers->value("User-Agent", ""), "Orvex-Launcher/0.1.0");
    EXPECT_EQ(headers->value("Cache-Control", ""), "no-cache");
    EXPECT_FALSE(headers->contains("Cookie")) << "the cookie set before the redirect must not come back";
}

TEST_F(HttpTest, TransportFailuresAreErrors) {
    const std::string cases[] = {
        "",                                 // no URL at all
        "not a url",                        // cannot be parsed
        "ftp://localhost/file",             // not HTTP
        "https://localhost:1/nothing-here", // nobody listens
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        StringSink sink;
        auto status = httpGet({.url = url, .timeout = 5s}, sink);
        ASSERT_FALSE(status);
        EXPECT_FALSE(status.error().message().empty());
        EXPECT_EQ(isTransient(status.error()), url.starts_with("https://")) << "only a host that did not answer may answer later";
        EXPECT_FALSE(sink.opened);
    }
}

TEST_F(HttpTest, ASinkErrorStopsTheTransferAndIsReturned) {
    struct FailingSink : BodySink {
        Result<void> open() override { return {}; }
        Result<void> write(std::span<const char>) override { return fail("disk full"); }
    } sink;
    auto status = httpGet({.url = server->url("/_test/bytes/100000")}, sink);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "disk full");
}

TEST_F(HttpTest, ServesSeveralThreadsAtOnce) {
    server->write("docs/shared.json", R"({"n": 1})");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            StringSink sink;
            auto status = httpGet({.url = server->url("/docs/shared.json")}, sink);
            if (status && *status == 200 && sink.body == R"({"n": 1})") ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 6);
}

// ---- many at once ------------------------------------------------------------------------------

// What a batch hands back: each request's completions (there must be exactly one) and its sink.
class BatchRecord {
public:
    explicit BatchRecord(size_t n) : sinks_(n), results_(n) {}

    HttpBatch::Done doneFor(size_t i) {
        return [this, i](Result<int> r) {
            std::lock_guard lock(mu_);
            results_[i].push_back(std::move(r));
            changed_.notify_all();
        };
    }
    StringSink& sink(size_t i) { return sinks_[i]; }

    // True once every request has completed at least once; false after `limit`.
    bool waitForAll(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] {
            return std::ranges::all_of(results_, [](const auto& r) { return !r.empty(); });
        });
    }
    std::vector<Result<int>> results(size_t i) {
        std::lock_guard lock(mu_);
        return results_[i];
    }

private:
    std::vector<StringSink> sinks_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::vector<Result<int>>> results_;  // guarded by mu_
};

TEST_F(HttpTest, ABatchEndsEachRequestAsHttpGetWouldAndExactlyOnce) {
    server->write("docs/batch.json", R"({"batch": true})");
    struct Case {
        std::string name;
        HttpRequest request;
        int status;  // 0: a transport error
        std::string body;
        bool opened;
    };
    std::vector<Case> cases = {
        {"a file", {.url = server->url("/docs/batch.json")}, 200, R"({"batch": true})", true},
        {"a refused response", {.url = server->url("/_test/status/404")}, 404, "", false},
        {"a redirect", {.url = server->url("/_test/redirect?to=/docs/batch.json")}, 200, R"({"batch": true})", true},
        {"a body beyond the cap", {.url = server->url("/_test/bytes/5000"), .maxBody = 1000}, 200, "", true},
        {"nobody listening", {.url = "https://localhost:1/nothing-here", .timeout = 5s}, 0, "", false},
    };
    // More than the batch runs at once, so that some wait for room.
    for (int i = 0; i < 24; ++i) cases.push_back(cases[i % 3]);
    BatchRecord record(cases.size());
    {
        HttpBatch batch({.connections = 2, .streamsPerConnection = 4});
        for (size_t i = 0; i < cases.size(); ++i) batch.add(cases[i].request, record.sink(i), record.doneFor(i));
        ASSERT_TRUE(record.waitForAll(60s));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name + " #" + std::to_string(i));
        const auto results = record.results(i);
        ASSERT_EQ(results.size(), 1u);
        if (c.status == 0) {
            ASSERT_FALSE(results[0]);
            EXPECT_FALSE(results[0].error().message().empty());
        } else {
            ASSERT_TRUE(results[0]) << results[0].error().message();
            EXPECT_EQ(*results[0], c.status);
        }
        EXPECT_EQ(record.sink(i).opened, c.opened);
        if (c.request.maxBody == 1000) EXPECT_EQ(record.sink(i).body.size(), 1000u);
        else EXPECT_EQ(record.sink(i).body, c.body);
    }
}

TEST_F(HttpTest, CancelEndsEveryRequestLeftAndAddsNoMore) {
    // Counts what arrives; the test reads it while the batch writes.
    struct CountingSink : BodySink {
        std::atomic<bool> opened{false};
        std::atomic<size_t> bytes{0};
        Result<void> open() override {
            opened = true;
            return {};
        }
        Result<void> write(std::span<const char> b) override {
            bytes += b.size();
            return {};
        }
    };
    // One connection: the first request stalls mid-body and the others wait behind it.
    const size_t n = 4;
    std::vector<CountingSink> sinks(n + 1);
    BatchRecord record(n + 1);
    HttpBatch batch({.connections = 1, .streamsPerConnection = 1});
    for (size_t i = 0; i < n; ++i) batch.add({.url = server->url("/_test/stall-body/30000")}, sinks[i], record.doneFor(i));
    // The response has begun once its body is opened (Wine's WinHTTP hands over no body bytes
    // before it has more than the first piece the route sends).
    ASSERT_TRUE(orvex::testing::waitUntil([&] { return sinks[0].opened.load(); }, 30s)) << "the first body is under way";
    batch.cancel();
    batch.add({.url = server->url("/_test/status/200")}, sinks[n], record.doneFor(n));
    ASSERT_TRUE(record.waitForAll(0s)) << "every completion came before cancel() returned, or in add()";
    for (size_t i = 0; i <= n; ++i) {
        SCOPED_TRACE(i);
        const auto results = record.results(i);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0]) << "status " << *results[0];
        EXPECT_EQ(results[0].error().message(), "cancelled");
        EXPECT_LT(sinks[i].bytes.load(), 1000u) << "no body completed";
    }
}

#ifndef _WIN32
// A route that answers only once `count` requests are inside it together, so a batch that sent
// them one after another would get "alone" (after a limit that only a failure waits out).
TEST(HttpBatchTest, RequestsRunSideBySide) {
    HttpsServer server;
    std::mutex mu;
    std::condition_variable changed;
    int inside = 0;
    constexpr int count = 3;
    server.raw().Get("/together", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        ++inside;
        changed.notify_all();
        const bool met = changed.wait_for(lock, 20s, [&] { return inside >= count; });
        res.set_content(met ? "together" : "alone", "text/plain");
    });
    BatchRecord record(count);
    HttpBatch batch({.connections = count, .streamsPerConnection = 1});
    for (size_t i = 0; i < count; ++i) batch.add({.url = server.url("/together")}, record.sink(i), record.doneFor(i));
    ASSERT_TRUE(record.waitForAll(60s));
    for (size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(record.results(i)[0]) << record.results(i)[0].error().message();
        EXPECT_EQ(record.sink(i).body, "together");
    }
}
#endif

// ---- a line that stalls, trickles and drops ----------------------------------------------------

// Remembers how the body began and what the server asked to wait.
struct RangeSink final : BodySink {
    std::optional<std::uint64_t> openedAt;  // 0 for open(), the offset for openAt()
    std::string body;
    std::optional<std::chrono::seconds> after;
    Result<void> open() override {
        openedAt = 0;
        return {};
    }
    Result<void> openAt(std::uint64_t offset) override {
        openedAt = offset;
        return {};
    }
    Result<void> write(std::span<const char> bytes) override {
        body.append(bytes.data(), bytes.size());
        return {};
    }
    void retryAfter(std::chrono::seconds d) override { after = d; }
};

// The stall limit, not a total one, ends a download: a body that stops, headers that never
// come and a trickle below the speed all end within a few seconds of a 1 s limit, while a
// trickle well above it is read to its end although it takes longer than its limit. That one
// gets a 3 s limit and sixteen times the speed, so a loaded machine that holds the server's
// thread back for a moment does not make a healthy body look stalled.
TEST_F(HttpTest, TheStallLimitEndsStallsAndTricklesButNotASlowHealthyBody) {
    struct Case {
        std::string name;
        std::string path;
        std::chrono::seconds stallTime;
        bool ends;  // read whole (true) or ended as stalled
        std::size_t bytes = 0;
    } cases[] = {
        {"body stops", "/_test/stall-body/60000", 1s, false},
        {"headers never come", "/_test/stall-headers/60000", 1s, false},
        {"trickle of 300 B/s", "/_test/faulty/5000?fault=trickle&rate=300&n=1", 1s, false},
        {"trickle of 16 KiB/s for 4 s", "/_test/faulty/64000?fault=trickle&rate=16384&n=2", 3s, true, 64000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSink sink;
        const auto start = std::chrono::steady_clock::now();
        auto status = httpGet({.url = server->url(c.path), .timeout = 0ms, .maxBody = 1 << 20, .stallTime = c.stallTime}, sink);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.ends) {
            ASSERT_TRUE(status) << status.error().message();
            EXPECT_EQ(*status, 200);
            EXPECT_EQ(sink.body.size(), c.bytes);
            EXPECT_GE(took, c.stallTime);
        } else {
            ASSERT_FALSE(status);
            EXPECT_TRUE(isTransient(status.error())) << status.error().message();
            EXPECT_LT(took, 20s);
        }
    }
}

// A request with resumeFrom asks for the rest; a 206 that continues there opens the sink at that
// offset, a server that ignores the range sends the whole body to open().
TEST_F(HttpTest, AResumeAsksForTheRestAndTellsA206FromA200) {
    struct Case {
        std::string name;
        std::string path;
        int status;
        std::uint64_t openedAt;
        std::size_t bytes;
    } cases[] = {
        {"ranges offered", "/_test/faulty/5000?fault=none", 206, 2000, 3000},
        {"ranges ignored", "/_test/faulty/5000?fault=none&ranges=0", 200, 0, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSink sink;
        auto status = httpGet({.url = server->url(c.path), .resumeFrom = 2000}, sink);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(sink.openedAt, c.openedAt);
        EXPECT_EQ(sink.body.size(), c.bytes);
        EXPECT_EQ(server->ranges().back(), "bytes=2000-");
    }
    // A sink that never resumes turns a 206 away.
    StringSink plain;
    auto status = httpGet({.url = server->url("/_test/bytes/5000"), .resumeFrom = 10}, plain);
    ASSERT_FALSE(status);
    EXPECT_FALSE(isTransient(status.error()));
}

TEST_F(HttpTest, ARefusedStatusPassesItsRetryAfterOn) {
    RangeSink sink;
    auto status = httpGet({.url = server->url("/_test/faulty/100?fault=503&after=7&n=3")}, sink);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 503);
    EXPECT_FALSE(sink.openedAt);
    EXPECT_EQ(sink.after, 7s);
}

// A redirect from https down to plain http is not followed: either the 302 itself comes back or
// the exchange fails, and no try would do better.
TEST_F(HttpTest, ARedirectDownToPlainHttpIsRefused) {
#ifndef _WIN32
    // A plain server that would answer, to show that nothing reaches it.
    httplib::Server plain;
    std::atomic<int> reached{0};
    plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++reached;
        res.set_content("plain", "text/plain");
    });
    const int port = plain.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(1ms);
#else
    const int port = 1;  // nobody listens: following the redirect would fail as transient
#endif
    StringSink sink;
    auto status = httpGet({.url = server->url("/_test/redirect-http?port=" + std::to_string(port) + "&to=x")}, sink);
    if (status) {
        EXPECT_EQ(*status, 302);
    } else {
        EXPECT_FALSE(isTransient(status.error())) << status.error().message();
    }
    EXPECT_FALSE(sink.opened);
#ifndef _WIN32
    plain.stop();
    serving.join();
    EXPECT_EQ(reached, 0);
#endif
}

#ifndef _WIN32
TEST(HttpTlsTest, ACertificateForAnotherNameIsRefused) {
    // The authority's own certificate names no host, so "localhost" does not match it.
    const std::filesystem::path pki = ORVEX_TEST_PKI_DIR;
    auto server = devserve::DevServer::start({.root = {}, .certFile = pki / "ca.pem", .keyFile = pki / "ca.key"});
    ASSERT_TRUE(server) << server.error().message();
    StringSink sink;
    auto status = httpGet({.url = "https://localhost:" + std::to_string((*server)->port()) + "/_test/status/200"}, sink);
    ASSERT_FALSE(status) << "TLS must be verified";
    EXPECT_FALSE(isTransient(status.error())) << "another try would meet the same certificate";
    EXPECT_FALSE(sink.opened);
}
#endif

}  // namespace
}  // namespace orvex
