#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/https_server.h"
#include "support/stringsink.h"
#include "publish/publish.h"
#include "update/selfupdate.h"
#include "content/servers.h"
#include "content/signed.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::HttpsServer;
using orvex::testing::readAll;
using orvex::testing::StringSink;
using orvex::testing::TempDir;
using ::testing::HasSubstr;

// A small client: two files in nested folders, one empty file, and two files with equal bytes.
void writeClient(const TempDir& from) {
    from.write("Phoenix/Binaries/Win64/orvex.dll", std::string(300000, 'd'));
    from.write("orvex/config/defaults.ini", "[net]\nport=7777\n");
    from.write("orvex/empty.txt", "");
    from.write("orvex/copy-of-defaults.ini", "[net]\nport=7777\n");
}

TEST(PublishTest, WritesATreeTheFetchersReadBackUnchanged) {
    HttpsServer server;
    TempDir from;
    writeClient(from);
    const std::string base = "https://" + server.host();

    auto published = publish::publishClient(
        {.from = from.path(), .out = server.root(), .channel = "dev", .baseURL = base + "/", .version = "1.4.0",
         .released = "2026-12-01", .notes = "n"});
    ASSERT_TRUE(published) << published.error().message();
    auto fetched = FetchClientManifest("dev", {server.host(), 10s});
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(json::write(toJson(*fetched), 0), json::write(toJson(*published), 0));

    std::vector<std::string> dests;
    for (const ClientFile& f : fetched->Files) dests.push_back(f.Dest);
    EXPECT_THAT(dests, ::testing::ElementsAre("Phoenix/Binaries/Win64/orvex.dll", "orvex/config/defaults.ini",
                                              "orvex/copy-of-defaults.ini", "orvex/empty.txt"));
    for (const ClientFile& f : fetched->Files) {
        SCOPED_TRACE(f.Dest);
        EXPECT_EQ(f.URL, base + "/" + publish::contentPath(f.SHA256)) << "no doubled slash after the base";
        StringSink sink;
        auto status = httpGet({.url = f.URL}, sink);
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, 200);
        EXPECT_EQ(sink.body, readAll(from / f.Dest));
        EXPECT_EQ(static_cast<std::int64_t>(sink.body.size()), f.Size);
    }
    EXPECT_EQ(fetched->Files[1].SHA256, fetched->Files[2].SHA256);
    EXPECT_EQ(fetched->Files[3].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    TempDir exeDir;
    exeDir.write("orvex-launcher.exe", "MZ new launcher");
    auto launcher = publish::publishLauncher({.exe = exeDir / "orvex-launcher.exe", .out = server.root(),
                                              .channel = "dev", .baseURL = base, .version = "0.2.0",
                                              .minSupported = "0.1.0", .notes = "better"});
    ASSERT_TRUE(launcher) << launcher.error().message();
    auto offered = CheckForUpdate("dev", {server.host(), 10s});
    ASSERT_TRUE(offered) << offered.error().message();
    EXPECT_TRUE(offered->Available);
    EXPECT_FALSE(offered->Mandatory);
    EXPECT_EQ(offered->Size, 15);
    StringSink exe;
    ASSERT_TRUE(httpGet({.url = offered->URL}, exe));
    EXPECT_EQ(exe.body, "MZ new launcher");

    TempDir lists;
    lists.write("servers.json", R"({"schema": 1, "servers": [
        {"id": "a", "name": "alpha", "address": "a:1", "players_online": 1},
        {"id": "b", "name": "beta", "address": "b:1", "players_online": 9, "tags": ["eu"]}]})");
    ASSERT_TRUE(publish::publishServers(lists / "servers.json", server.root()));
    auto servers = FetchServers({server.host(), 10s});
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_TRUE(*servers);
    ASSERT_EQ((*servers)->size(), 2u);
    EXPECT_EQ((**servers)[0].ID, "b");
}

TEST(PublishTest, OutputIsDeterministic) {
    TempDir from, out1, out2;
    writeClient(from);
    for (const TempDir* out : {&out1, &out2}) {
        ASSERT_TRUE(publish::publishClient(
            {.from = from.path(), .out = out->path(), .channel = "release", .baseURL = "https://cdn.example.org"}));
    }
    const std::string first = readAll(out1 / "client/release/manifest.json");
    EXPECT_EQ(first, readAll(out2 / "client/release/manifest.json"));
    // Publishing again over an existing tree changes nothing.
    ASSERT_TRUE(publish::publishClient(
        {.from = from.path(), .out = out1.path(), .channel = "release", .baseURL = "https://cdn.example.org"}));
    EXPECT_EQ(first, readAll(out1 / "client/release/manifest.json"));
}

TEST(PublishTest, RefusesWhatTheLauncherWouldRefuseAndBadArguments) {
    struct Case {
        const char* name;
        const char* file;  // written into an otherwise good client folder; empty: none
        const char* channel;
        const char* baseURL;
        const char* wantInError;
    };
    const Case cases[] = {
        {"dest with ..", "orvex/a..b.dll", "dev", "https://cdn", "refusing orvex/a..b.dll"},
#ifndef _WIN32
        {"dest with a backslash", "orvex/a\\b.dll", "dev", "https://cdn", "refusing orvex/a\\b.dll"},
        {"dest like a drive", "c:evil.dll", "dev", "https://cdn", "refusing c:evil.dll"},
#endif
        {"channel escaping the tree", "", "../x", "https://cdn", "invalid channel"},
        {"empty channel", "", "", "https://cdn", "invalid channel"},
        {"base without scheme", "", "dev", "cdn.example.org", "invalid base URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir from, out;
        from.write("orvex/good.dll", "g");
        if (*c.file) from.write(c.file, "x");
        auto r = publish::publishClient({.from = from.path(), .out = out.path(), .channel = c.channel, .baseURL = c.baseURL});
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), HasSubstr(c.wantInError));
        EXPECT_FALSE(std::filesystem::exists(out / "client")) << "nothing is published on an error";
    }

    TempDir empty, out;
    auto none = publish::publishClient({.from = empty.path(), .out = out.path(), .channel = "dev", .baseURL = "https://cdn"});
    ASSERT_FALSE(none);
    EXPECT_THAT(none.error().message(), HasSubstr("no files in"));

    TempDir from;
    from.write("a.txt", "a");
    auto inside = publish::publishClient({.from = from.path(), .out = from / "tree", .channel = "dev", .baseURL = "https://cdn"});
    ASSERT_FALSE(inside);
    EXPECT_THAT(inside.error().message(), HasSubstr("must not lie inside"));

    const char* badLists[] = {R"({"servers": [{"id": "a", "name": "n"}]})", R"({"servers": [{"id": 1}]})", "{"};
    for (const char* body : badLists) {
        SCOPED_TRACE(body);
        TempDir dir;
        dir.write("servers.json", body);
        auto r = publish::publishServers(dir / "servers.json", dir / "out");
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message(), HasSubstr("servers.json"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out/servers/list.json"));
    }
}

TEST(PublishToolTest, CommandLine) {
    const std::filesystem::path tool = ORVEX_PUBLISH_EXE;
    auto run = [&](std::vector<std::string> args) {
        testing::ProcessOptions options;
        options.args = std::move(args);
        return testing::runProcess(tool, options);
    };
    TempDir from, out;
    from.write("orvex/a.dll", "a");
    auto ok = run({"client", "--out", out.path().string(), "--channel", "dev",
                                                  "--base-url", "https://cdn.example.org", "--from", from.path().string()});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_THAT(ok.out, HasSubstr("client/dev/manifest.json: 1 files"));
    EXPECT_TRUE(std::filesystem::exists(out / "client/dev/manifest.json"));

    auto usage = run({"client", "--out", out.path().string()});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_THAT(usage.err, HasSubstr("--channel is required"));

    auto refused = run({"launcher", "--out", out.path().string(), "--channel", "dev",
                                                       "--base-url", "https://cdn", "--exe", (from / "missing.exe").string(),
                                                       "--version", "0.2.0"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("is not a file"));
}

// With a key, every document gets a signature file that the launcher's check accepts, numbered
// from the counter beside the tree or by --seq; publishing again without a key drops it.
TEST(PublishToolTest, SignsEachDocumentItWrites) {
#ifdef _WIN32
    GTEST_SKIP() << "signing is done with the Linux build of orvex-publish";
#endif
    const std::filesystem::path tool = ORVEX_PUBLISH_EXE;
    const std::string keys = testing::buildPath(ORVEX_TEST_SIGNATURES_DIR).string() + "/keys/";
    auto run = [&](std::vector<std::string> args) {
        testing::ProcessOptions options;
        options.args = std::move(args);
        return testing::runProcess(tool, options);
    };
    TempDir from, parent, state;
    from.write("orvex/a.dll", "a");
    from.write("servers.json", R"({"servers": [{"id": "1", "name": "One", "address": "127.0.0.1:1"}]})");
    const std::filesystem::path out = parent / "tree";
    const std::string client = "client/dev/manifest.json";
    auto check = [&](const std::string& document, DocumentKind kind) {
        const std::string bytes = readAll(out / document);
        const std::string sig = readAll(out / (document + ".sig"));
        SignatureCheck c{.keys = *readPublicKeys(readAll(keys + "a.pem")), .seqFile = state / "seq.json"};
        return checkSignedDocument("https://cdn/" + document, kind, bytes, sig, c);
    };

    auto published = run({"client", "--out", out.string(), "--channel", "dev", "--base-url", "https://cdn",
                          "--from", (from / "orvex").string(), "--key", keys + "a.key"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_TRUE(check(client, {"client-manifest", "dev"}));
    EXPECT_EQ(readAll(parent / "tree.seq"), "1\n");

    published = run({"servers", "--out", out.string(), "--from", (from / "servers.json").string(), "--key",
                     keys + "a.key", "--expires", "2200-01-01T00:00:00Z"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_TRUE(check("servers/list.json", {"server-list", ""}));
    EXPECT_THAT(*base64Decode(json::parse(readAll(out / "servers/list.json.sig"))->at("signed").get<std::string>()),
                HasSubstr(R"("seq":2,)"));

    // --seq sets the number (each (type, channel) counts on its own); the counter keeps the highest.
    published = run({"client", "--out", out.string(), "--channel", "dev", "--base-url", "https://cdn",
                     "--from", (from / "orvex").string(), "--key", keys + "a.key", "--seq", "1"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_TRUE(check(client, {"client-manifest", "dev"}));
    EXPECT_EQ(readAll(parent / "tree.seq"), "2\n");

    published = run({"client", "--out", out.string(), "--channel", "dev", "--base-url", "https://cdn",
                     "--from", (from / "orvex").string()});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    EXPECT_FALSE(std::filesystem::exists(out / (client + ".sig")));

    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--key", keys + "a.pem"}, "not a PEM private key"},
             {{"--key", keys + "a.key", "--expires", "tomorrow"}, "not an RFC 3339 time"},
             {{"--key", keys + "a.key", "--seq", "0"}, "--seq needs a whole number of 1 or more"},
             {{"--seq", "3"}, "--seq and --expires go with --key"}}) {
        std::vector<std::string> all = {"servers", "--out", out.string(), "--from", (from / "servers.json").string()};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = run(all);
        EXPECT_NE(r.exitCode, 0) << message;
        EXPECT_THAT(r.err, HasSubstr(message));
    }
}

}  // namespace
}  // namespace orvex
