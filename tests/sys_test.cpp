// The platform layer's path joining: every path into the game folder and the data folder is
// built by it.
#include "platform/sys.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex {
namespace {

// A path written with forward slashes, as this platform writes it.
std::string native(const std::string& path) { return sys::toUtf8(sys::u8path(path).make_preferred()); }

TEST(JoinClean, JoinsWithThePlatformsSeparatorAndCleansTheResult) {
    struct Case {
        const char* name;
        std::string folder;
        std::string relative;
        std::string want;  // forward slashes; compared in the platform's form
    };
#ifdef _WIN32
    const std::string root = "C:/";
#else
    const std::string root = "/";
#endif
    const std::string games = root + "Games";
    const Case cases[] = {
        {"plain", games, "Phoenix/Binaries/Win64/dxgi.dll", games + "/Phoenix/Binaries/Win64/dxgi.dll"},
        {"doubled separators", games, "Phoenix//Binaries///x.dll", games + "/Phoenix/Binaries/x.dll"},
        {"trailing separator", games, "Mods/Orvex/", games + "/Mods/Orvex"},
        {"folder with a trailing separator", games + "/", "Mods", games + "/Mods"},
        {"dot folders", games, "./Mods/./Orvex/.", games + "/Mods/Orvex"},
        {"a step back inside", games, "Mods/Other/../Orvex", games + "/Mods/Orvex"},
        {"nothing to join", games, "", games},
        {"a root stays a root", root, "", root},
        {"below a root", root, "x.dll", root + "x.dll"},
        {"a relative folder", "Games", "a/b", "Games/a/b"},
        {"non-ASCII names", games + "/Été", "Mods/Ünïcode ✓.dll", games + "/Été/Mods/Ünïcode ✓.dll"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sys::toUtf8(sys::joinClean(sys::u8path(c.folder), c.relative)), native(c.want)) << c.name;
}

}  // namespace
}  // namespace orvex
