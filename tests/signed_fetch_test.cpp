// The three documents fetched by a program that pins the test key "a" (see tests/CMakeLists.txt):
// each comes with its signature file, within the document's limits, and is checked before it is
// read. The documents and signatures are those scripts/make-test-signatures.sh made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content/manifest.h"
#include "content/servers.h"
#include "content/signed.h"
#include "platform/sys.h"
#include "support/https_server.h"
#include "support/sandbox.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using orvex::testing::HttpsServer;

std::string fixture(std::string_view name) {
    return orvex::testing::readAll(orvex::testing::buildPath(ORVEX_TEST_SIGNATURES_DIR) / "docs" / name);
}

class SignedFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        box.useInThisProcess();
        server.write("client/release/manifest.json", fixture("client.json"));
        server.write("client/release/manifest.json.sig", fixture("client.json.sig"));
        server.write("launcher/release/manifest.json", fixture("launcher.json"));
        server.write("launcher/release/manifest.json.sig", fixture("launcher.json.sig"));
        server.write("servers/list.json", fixture("servers.json"));
        server.write("servers/list.json.sig", fixture("servers.json.sig"));
    }

    std::string refusal(std::string_view path, std::string_view reason) const {
        return "signature check failed for " + server.url(path) + ": " + std::string(reason);
    }

    orvex::testing::Sandbox box;
    HttpsServer server;
    ContentService service{server.host(), 5s};
};

TEST_F(SignedFetchTest, ThisProgramPinsTheTestKey) { EXPECT_EQ(pinnedPublisherKeys().size(), 1u); }

TEST_F(SignedFetchTest, AllThreeDocumentsComeWithTheirSignatures) {
    auto client = FetchClientManifest("release", service);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->Version, "1.0.0");
    auto launcher = FetchLauncherManifest("release", service);
    ASSERT_TRUE(launcher) << launcher.error().message();
    EXPECT_EQ(launcher->Version, "0.0.1");
    auto servers = FetchServers(service);
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_TRUE(*servers);
    EXPECT_EQ((*servers)->at(0).Name, "Signed");
    for (const char* path : {"/client/release/manifest.json.sig", "/launcher/release/manifest.json.sig",
                             "/servers/list.json.sig"})
        EXPECT_THAT(server.requests(), Contains(path));
    // What was accepted is recorded in the data folder.
    const std::string record = orvex::testing::readAll(box.dataDir() / "state/document-seq.json");
    EXPECT_THAT(record, HasSubstr(R"("type": "server-list")"));
    EXPECT_THAT(record, HasSubstr(R"("seq": 8)"));
}

TEST_F(SignedFetchTest, RefusalsNameTheDocumentAndTheReason) {
    struct Case {
        const char* name;
        const char* sig;  // nullptr: none served
        const char* document;
        const char* reason;
    } cases[] = {
        {"no signature file", nullptr, "client.json", "no signature"},
        {"signed by an unpinned key", "stranger.sig", "client.json", "no valid signature by a pinned key"},
        {"tampered payload", "tampered-payload.sig", "client.json", "no valid signature by a pinned key"},
        {"another channel's", "other-channel.sig", "client.json", "made for another document"},
        {"expired", "expired.sig", "client.json", "expired"},
        {"tampered document", "good.sig", "launcher.json", "document does not match its signature"},
    };
    for (const Case& c : cases) {
        fs::remove(server.root() / "client/release/manifest.json.sig");
        if (c.sig) server.write("client/release/manifest.json.sig", fixture(c.sig));
        server.write("client/release/manifest.json", fixture(c.document));
        auto fetched = FetchClientManifest("release", service);
        ASSERT_FALSE(fetched) << c.name;
        EXPECT_EQ(fetched.error().message(), refusal("/client/release/manifest.json", c.reason)) << c.name;
    }
}

TEST_F(SignedFetchTest, AReplayedOlderDocumentIsRefused) {
    server.write("client/release/manifest.json.sig", fixture("newer.sig"));  // seq 6
    ASSERT_TRUE(FetchClientManifest("release", service));
    server.write("client/release/manifest.json.sig", fixture("good.sig"));   // seq 5
    auto replayed = FetchClientManifest("release", service);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().message(), refusal("/client/release/manifest.json", "older than one already seen"));
}

TEST_F(SignedFetchTest, ADocumentThatIsMissingFailsAsBeforeWithoutAskingForItsSignature) {
    auto missing = FetchClientManifest("gone", service);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HTTP 404 for " + server.url("/client/gone/manifest.json"));
    EXPECT_THAT(server.requests(), ::testing::Not(Contains("/client/gone/manifest.json.sig")));
}

}  // namespace
}  // namespace orvex
