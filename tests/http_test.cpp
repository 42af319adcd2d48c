#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "support/https_server.h"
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

// Collects the body in memory and remembers whether it was opened.
struct StringSink : BodySink {
    bool opened = false;
    std::string body;
    Result<void> open() override {
        opened = true;
        return {};
    }
    Result<void> write(std::span<const char> bytes) override {
        body.append(bytes.data(), bytes.size());
        return {};
    }
};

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

#ifndef _WIN32
TEST(HttpTlsTest, ACertificateForAnotherNameIsRefused) {
    // The authority's own certificate names no host, so "localhost" does not match it.
    const std::filesystem::path pki = ORVEX_TEST_PKI_DIR;
    auto server = devserve::DevServer::start({.root = {}, .certFile = pki / "ca.pem", .keyFile = pki / "ca.key"});
    ASSERT_TRUE(server) << server.error().message();
    StringSink sink;
    auto status = httpGet({.url = "https://localhost:" + std::to_string((*server)->port()) + "/_test/status/200"}, sink);
    ASSERT_FALSE(status) << "TLS must be verified";
    EXPECT_FALSE(sink.opened);
}
#endif

}  // namespace
}  // namespace orvex
