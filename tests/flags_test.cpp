#include <gtest/gtest.h>

#include "base/flags.h"

namespace orvex {
namespace {

FlagSet launcherLike() {
    FlagSet f("orvex-launcher");
    f.addText("config", "orvex-launcher.json", "path to config file");
    f.addText("channel", "release", "update channel (dev, staging, release)");
    f.addBool("headless", "run in CLI mode without opening the GUI");
    f.addBool("verify", "(headless) re-hash every cached blob, ignore the cache");
    f.addText("post-update", "", "(internal) version we just self-updated from");
    return f;
}

TEST(FlagsTest, SyntaxRules) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        FlagSet::Outcome outcome;
        std::string channel;
        bool headless;
        std::vector<std::string> set;
    };
    using O = FlagSet::Outcome;
    const Case cases[] = {
        {"nothing", {}, O::Ok, "release", false, {}},
        {"one dash, next argument", {"-channel", "dev"}, O::Ok, "dev", false, {"channel"}},
        {"two dashes, equals", {"--channel=staging"}, O::Ok, "staging", false, {"channel"}},
        {"explicit empty value", {"--channel="}, O::Ok, "", false, {"channel"}},
        {"default value still counts as set", {"-channel", "release"}, O::Ok, "release", false, {"channel"}},
        {"boolean by name", {"--headless"}, O::Ok, "release", true, {"headless"}},
        {"boolean =true", {"-headless=true"}, O::Ok, "release", true, {"headless"}},
        {"boolean =false is still set", {"-headless=false"}, O::Ok, "release", false, {"headless"}},
        {"stops at first non-switch", {"stray.txt", "-headless"}, O::Ok, "release", false, {}},
        {"stops after --", {"-headless", "--", "-channel", "dev"}, O::Ok, "release", true, {"headless"}},
        {"lone dash is not a switch", {"-", "-headless"}, O::Ok, "release", false, {}},
        {"value may look like a switch", {"-channel", "-headless"}, O::Ok, "-headless", false, {"channel"}},
        {"last one wins", {"-channel", "dev", "-channel=staging"}, O::Ok, "staging", false, {"channel"}},
        {"unknown switch", {"-nightly"}, O::Error, "release", false, {}},
        {"unknown after a good one", {"-headless", "--bogus=1"}, O::Error, "release", false, {}},
        {"text switch without value", {"-channel"}, O::Error, "release", false, {}},
        {"malformed boolean", {"-verify=yes"}, O::Error, "release", false, {}},
        {"three dashes", {"---headless"}, O::Error, "release", false, {}},
        {"help, one dash", {"-h"}, O::Help, "release", false, {}},
        {"help, two dashes", {"--help"}, O::Help, "release", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlagSet f = launcherLike();
        const auto r = f.parse(c.args);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.outcome == O::Error, !r.error.empty());
        EXPECT_EQ(f.text("channel"), c.channel);
        EXPECT_EQ(f.boolean("headless"), c.headless);
        for (const char* n : {"channel", "headless", "config", "verify", "post-update"}) {
            const bool want = std::find(c.set.begin(), c.set.end(), n) != c.set.end();
            EXPECT_EQ(f.isSet(n), want) << n;
        }
    }
}

TEST(FlagsTest, ErrorsNameTheSwitch) {
    FlagSet f = launcherLike();
    EXPECT_EQ(f.parse({"-nightly"}).error, "flag provided but not defined: -nightly");
    EXPECT_EQ(f.parse({"--config"}).error, "flag needs an argument: -config");
    EXPECT_EQ(f.parse({"-verify=1"}).error, "invalid boolean value \"1\" for -verify: use true or false");
}

TEST(FlagsTest, UsageListsEverySwitchInNameOrderWithMeaningfulDefaults) {
    EXPECT_EQ(launcherLike().usage(),
              "Usage of orvex-launcher:\n"
              "  -channel string\n    \tupdate channel (dev, staging, release) (default \"release\")\n"
              "  -config string\n    \tpath to config file (default \"orvex-launcher.json\")\n"
              "  -headless\n    \trun in CLI mode without opening the GUI\n"
              "  -post-update string\n    \t(internal) version we just self-updated from\n"
              "  -verify\n    \t(headless) re-hash every cached blob, ignore the cache\n");
}

TEST(FlagsTest, LauncherTableHasEveryDocumentedSwitch) {
    const std::string usage = launcherFlags().usage();
    for (const char* line : {"-config string", "-channel string", "-sync-only", "-verify", "-dry-run", "-headless",
                             "-debug", "-post-update string", "open WebView2 DevTools on startup",
                             "(headless) stage client files but don't launch HL",
                             "(headless) show what would be downloaded without doing it"})
        EXPECT_NE(usage.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace orvex
