#include <gtest/gtest.h>

#include <limits>

#include "support/https_server.h"
#include "update/selfupdate.h"
#include "buildinfo.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::HttpsServer;

TEST(SemverTest, ParseSemver) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* text;
        Semver want;
    };
    const Case cases[] = {
        {"0.1.0", {0, 1, 0}},
        {"v1.2.3", {1, 2, 3}},
        {"V2", {2, 0, 0}},
        {"vV1.0.0", {1, 0, 0}},
        {"Vv1.0.0", {0, 0, 0}},
        {"1.2", {1, 2, 0}},
        {"", {0, 0, 0}},
        {"1.2.3-beta.4", {1, 2, 3}},
        {"1.2.3.4", {1, 2, 0}},
        {"1.2.3+build.5", {1, 2, 0}},
        {"1.x.3", {1, 0, 3}},
        {"01.002.0003", {1, 2, 3}},
        {" 1.2.3", {0, 2, 3}},
        {"1.-2.3", {1, 0, 3}},
        {"+1.2.3", {1, 2, 3}},
        {"vv1.2.3", {0, 2, 3}},
        {"1..3", {1, 0, 3}},
        {"++1", {0, 0, 0}},
        {"9223372036854775807.0.0", {largest, 0, 0}},
        {"99999999999999999999999.1.1", {largest, 1, 1}},
        {"1.99999999999999999999x.1", {1, 0, 1}},
    };
    for (const Case& c : cases) {
        const Semver got = parseSemver(c.text);
        EXPECT_EQ(got, c.want) << '"' << c.text << "\" read as " << got.Major << "." << got.Minor << "." << got.Patch;
    }
}

TEST(SemverTest, SemverNewer) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"0.1.0", "0.1.0", false},       {"0.1.1", "0.1.0", true},   {"0.2", "0.1.0", true},
        {"v0.10.0", "0.1.0", true},      {"0.9.0", "0.10.0", false}, {"0.1.0-rc1", "0.1.0", false},
        {"0.1.0", "0.1.0-rc1", false},   {"0.1.1+build7", "0.1.0", false}, {"0.0.9", "0.1.0", false},
        {"1.0.0", "0.99.99", true},      {"0.1.0", "0.2.0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(semverNewer(c.a, c.b), c.newer) << c.a << " against " << c.b;
}

TEST(UpdateInfoTest, JsonFormUsesTheFieldNames) {
    EXPECT_EQ(json::write(toJson(UpdateInfo{}), 0),
              R"({"Available":false,"Mandatory":false,"Version":"","URL":"","SHA256":"","Size":0,"Notes":"","SelfUpdate":true})");
    const UpdateInfo info{true, true, "0.2.0", "https://cdn/x.exe", "ab", 42, "fixes & more"};
    EXPECT_EQ(json::write(toJson(info), 0),
              R"({"Available":true,"Mandatory":true,"Version":"0.2.0","URL":"https://cdn/x.exe","SHA256":"ab",)"
              R"("Size":42,"Notes":"fixes \u0026 more","SelfUpdate":true})");
}

TEST(CheckForUpdateTest, FillsUpdateInfoFromTheChannelsManifest) {
    ASSERT_EQ(launcherVersion, "0.1.0");
    struct Case {
        const char* name;
        const char* manifest;
        bool available;
        bool mandatory;
        const char* url;
    };
    const Case cases[] = {
        {"newer with exe", R"({"version": "0.2.0", "notes": "N", "exe": {"url": "U", "sha256": "AB", "size": 7}})", true, false, "U"},
        {"newer without exe", R"({"version": "0.2.0", "notes": "N"})", false, false, ""},
        {"exe but empty version", R"({"version": "", "notes": "N", "exe": {"url": "U", "sha256": "AB"}})", false, false, ""},
        {"mandatory and newer", R"({"version": "0.2.0", "min_supported": "0.2.0", "notes": "N", "exe": {"url": "U"}})", true, true, "U"},
        {"min_supported equal", R"({"version": "0.2.0", "min_supported": "0.1.0", "notes": "N", "exe": {"url": "U"}})", true, false, "U"},
        {"mandatory but not newer", R"({"version": "0.1.0", "min_supported": "0.2.0", "notes": "N", "exe": {"url": "U"}})", false, true, "U"},
        {"own version", R"({"version": "0.1.0", "notes": "N", "exe": {"url": "U"}})", false, false, "U"},
    };
    HttpsServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.write("launcher/release/manifest.json", c.manifest);
        auto info = CheckForUpdate("release", {server.host(), 5s});
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->Available, c.available);
        EXPECT_EQ(info->Mandatory, c.mandatory);
        EXPECT_EQ(info->URL, c.url);
        EXPECT_EQ(info->Notes, "N");
    }
    server.write("launcher/release/manifest.json", R"({"version": "v0.3.0", "exe": {"url": "U", "sha256": "ABCD", "size": 7}})");
    auto info = CheckForUpdate("release", {server.host(), 5s});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Version, "v0.3.0") << "the version text is passed on unchanged";
    EXPECT_EQ(info->SHA256, "abcd");
    EXPECT_EQ(info->Size, 7);

    auto failed = CheckForUpdate("nochannel", {server.host(), 5s});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "HTTP 404 for https://" + server.host() + "/launcher/nochannel/manifest.json");
}

}  // namespace
}  // namespace orvex
