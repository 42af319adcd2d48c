#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/https_server.h"
#include "content/manifest.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::HttpsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One loopback server for the suite; each test writes the documents it needs.
class ManifestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new HttpsServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static ContentService service() { return {server->host(), 5s}; }
    static HttpsServer* server;
};
HttpsServer* ManifestTest::server = nullptr;

TEST_F(ManifestTest, ClientManifestArrivesWithLowerCaseDigestsAndAnyKeyCase) {
    server->write("client/dev/manifest.json", R"({
        "schema": 1, "Version": "2.4.0", "released": "2026-12-01", "channel": "dev",
        "files": [
            {"dest": "Phoenix/Binaries/Win64/orvex.dll", "url": "https://cdn/a", "SHA256": "ABCDEF0123", "size": 12},
            {"DEST": "orvex/readme.txt", "url": "https://cdn/b", "sha256": "aBc", "Size": 0, "extra": [1, 2]}
        ],
        "notes": "hello"
    })");
    auto m = FetchClientManifest("dev", service());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Schema, 1);
    EXPECT_EQ(m->Version, "2.4.0");
    EXPECT_EQ(m->Notes, "hello");
    ASSERT_EQ(m->Files.size(), 2u);
    EXPECT_EQ(m->Files[0].Dest, "Phoenix/Binaries/Win64/orvex.dll");
    EXPECT_EQ(m->Files[0].SHA256, "abcdef0123");
    EXPECT_EQ(m->Files[0].Size, 12);
    EXPECT_EQ(m->Files[1].Dest, "orvex/readme.txt");
    EXPECT_EQ(m->Files[1].SHA256, "abc");
    EXPECT_EQ(server->requests().back(), "/client/dev/manifest.json");
}

TEST_F(ManifestTest, LauncherManifestWithAndWithoutAnExecutable) {
    server->write("launcher/a/manifest.json", R"({"version": "0.2.0", "min_supported": "0.1.0",
        "exe": {"url": "https://cdn/x.exe", "sha256": "FFEE", "size": 99}, "notes": "n"})");
    server->write("launcher/b/manifest.json", R"({"version": "0.2.0", "exe": null})");
    server->write("launcher/c/manifest.json", R"({"version": "0.2.0"})");

    auto a = FetchLauncherManifest("a", service());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->MinSupported, "0.1.0");
    ASSERT_TRUE(a->Exe);
    EXPECT_EQ(a->Exe->SHA256, "ffee");
    EXPECT_EQ(a->Exe->Size, 99);
    for (const char* channel : {"b", "c"}) {
        auto m = FetchLauncherManifest(channel, service());
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->Version, "0.2.0");
        EXPECT_FALSE(m->Exe) << channel;
    }
}

TEST_F(ManifestTest, AnEmptyFileListIsNoFetchError) {
    server->write("client/empty/manifest.json", R"({"version": "1", "files": []})");
    auto m = FetchClientManifest("empty", service());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->Files.empty());
}

TEST_F(ManifestTest, StatusesOtherThan200NameTheCodeAndTheURL) {
    for (int code : {204, 304, 404, 500}) {
        const std::string url = server->url("/_test/status/" + std::to_string(code));
        auto doc = fetchJSON(url, 5s);
        ASSERT_FALSE(doc) << code;
        EXPECT_EQ(doc.error().message(), "HTTP " + std::to_string(code) + " for " + url);
    }
    auto missing = FetchClientManifest("nosuchchannel", service());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HTTP 404 for https://" + server->host() + "/client/nosuchchannel/manifest.json");
}

TEST_F(ManifestTest, TransportFailuresComeBackUnchanged) {
    auto loop = fetchJSON(server->url("/_test/redirect-loop"), 10s);
    ASSERT_FALSE(loop);
    EXPECT_THAT(loop.error().message(), ::testing::Not(StartsWith("HTTP ")));

    // The body stalls past the limit: the limit is a parameter, so this waits one second.
    const auto start = std::chrono::steady_clock::now();
    auto stalled = fetchJSON(server->url("/_test/stall-body/30000"), 1s);
    ASSERT_FALSE(stalled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    auto unreachable = FetchClientManifest("dev", {"localhost:1", 5s});
    ASSERT_FALSE(unreachable);
}

TEST_F(ManifestTest, OnlyTheFirstMebibyteIsRead) {
    // A whole document followed by white space past the cap still decodes; one whose value
    // runs past the cap fails as incomplete JSON.
    server->write("client/padded/manifest.json", R"({"version": "p", "files": []})" + std::string(1200000, ' '));
    server->write("client/long/manifest.json",
                  R"({"version": "l", "files": [], "notes": ")" + std::string(1100000, 'x') + R"("})");
    auto padded = FetchClientManifest("padded", service());
    ASSERT_TRUE(padded) << padded.error().message();
    EXPECT_EQ(padded->Version, "p");
    auto longDoc = FetchClientManifest("long", service());
    ASSERT_FALSE(longDoc);
    EXPECT_THAT(longDoc.error().message(), StartsWith("json: "));
}

TEST_F(ManifestTest, DocumentsThatBreakTheDecodingRulesFailTheFetch) {
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"size as text", R"({"files": [{"dest": "a", "size": "12"}]})"},
        {"size with a fraction", R"({"files": [{"dest": "a", "size": 1.5}]})"},
        {"size with an exponent", R"({"files": [{"dest": "a", "size": 1e3}]})"},
        {"size beyond 64 bits", R"({"files": [{"dest": "a", "size": 9223372036854775808}]})"},
        {"files not an array", R"({"files": {"dest": "a"}})"},
        {"version a number", R"({"version": 2})"},
        {"trailing garbage", R"({"version": "1"} x)"},
        {"two values", R"({"version": "1"} {})"},
        {"syntax error", R"({"version": "1",})"},
        {"not an object", R"(["version"])"},
        {"empty body", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->write("client/bad/manifest.json", c.body);
        auto m = FetchClientManifest("bad", service());
        ASSERT_FALSE(m);
        EXPECT_THAT(m.error().message(), StartsWith("json: "));
    }
}

TEST(ManifestURLTest, TheChannelGoesInUnchanged) {
    const ContentService s{"cdn.example.org"};
    EXPECT_EQ(clientManifestURL(s, "dev"), "https://cdn.example.org/client/dev/manifest.json");
    EXPECT_EQ(launcherManifestURL(s, "release"), "https://cdn.example.org/launcher/release/manifest.json");
    EXPECT_EQ(clientManifestURL(s, "a b"), "https://cdn.example.org/client/a b/manifest.json");
    EXPECT_EQ(s.timeout, 15s) << "the public fetchers allow the whole 15 seconds";
}

}  // namespace
}  // namespace orvex
