// The headless and dry-run lines, and the cache probe behind the dry run's marker.
#include <gtest/gtest.h>

#include "app/headless.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;

// The percent is padded to three columns, so 5 gives "[  5%]" and 100 gives "[100%]" and the
// messages line up. An empty message still leaves the space after the bracket and the newline.
TEST(HeadlessLinesTest, ProgressLine) {
    struct Case {
        int percent;
        const char* message;
        const char* want;
    };
    const Case cases[] = {
        {0, "Checking install…", "[  0%] Checking install…\n"},
        {5, "x", "[  5%] x\n"},
        {10, "Downloading Mods/Orvex/a.dll…", "[ 10%] Downloading Mods/Orvex/a.dll…\n"},
        {100, "Ready.", "[100%] Ready.\n"},
        {75, "", "[ 75%] \n"},
    };
    for (const Case& c : cases) EXPECT_EQ(progressLine(c.percent, c.message), c.want) << c.percent;
}

// The count comes from the Files list itself: resize(3) adds three default entries, and that alone
// turns "0 files" into "3 files".
TEST(HeadlessLinesTest, DryRunHeader) {
    ClientManifest m;
    m.Version = "1.4.2";
    EXPECT_EQ(dryRunHeader(m), "[dry-run] manifest version 1.4.2, 0 files\n");
    m.Files.resize(3);
    EXPECT_EQ(dryRunHeader(m), "[dry-run] manifest version 1.4.2, 3 files\n");
}

// The marker is padded to eight columns and the size right-aligned in twelve, two spaces apart, so
// 7 follows DOWNLOAD after thirteen blanks, and the fourteen digits of 98765432109876 push the
// rest two columns right. The digest is cut to twelve characters, counted as characters and not
// bytes: twelve é take 24 bytes in UTF-8. The ellipsis is there even when nothing was cut.
TEST(HeadlessLinesTest, DryRunLine) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        ClientFile file;
        CacheState state;
        const char* want;
    };
    const Case cases[] = {
        {"cached, size right-aligned", {"Mods/Orvex/a.dll", "", digest, 1234}, CacheState::Cached,
         "  CACHED            1234  0123456789ab…  →  Mods/Orvex/a.dll\n"},
        {"download", {"b.pak", "", digest, 7}, CacheState::Download,
         "  DOWNLOAD             7  0123456789ab…  →  b.pak\n"},
        {"a longer size widens the column", {"c", "", digest, 98765432109876}, CacheState::Download,
         "  DOWNLOAD  98765432109876  0123456789ab…  →  c\n"},
        {"zero size", {"d", "", digest, 0}, CacheState::Download, "  DOWNLOAD             0  0123456789ab…  →  d\n"},
        {"short digest is shown whole", {"e", "", "abc", 1}, CacheState::Download,
         "  DOWNLOAD             1  abc…  →  e\n"},
        {"empty digest", {"f", "", "", 1}, CacheState::Download, "  DOWNLOAD             1  …  →  f\n"},
        {"no character is cut in half", {"g", "", "ééééééééééééé", 1}, CacheState::Download,
         "  DOWNLOAD             1  éééééééééééé…  →  g\n"},
        {"dest unchanged", {"../odd dest", "", "../../x", 1}, CacheState::Download,
         "  DOWNLOAD             1  ../../x…  →  ../odd dest\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(dryRunLine(c.file, c.state), c.want) << c.name;
}

// A file being there is not enough for Cached: "abc" and "../outside" both lead to real files
// here, yet both must report Download.
TEST(HeadlessLinesTest, CacheStateProbesOnlyInsideTheCacheFolder) {
    TempDir tmp;
    const auto cache = tmp / "cache";
    const std::string a(64, 'a'), upper(64, 'B'), folder(64, 'd');
    // "x" does not hash to these names, so Cached rests on the name and the file's presence, not
    // on its content.
    tmp.write("cache/" + a, "x");
    tmp.write("cache/" + upper, "x");
    tmp.write("cache/abc", "x");  // a file named like a digest that staging would refuse
    tmp.write("outside", "x");    // reachable from the cache folder only by climbing out
    std::filesystem::create_directories(cache / folder);
    struct Case {
        std::string sha256;
        CacheState want;
    };
    const Case cases[] = {
        {a, CacheState::Cached},
        {upper, CacheState::Cached},  // the digest text as written, no change of case
        {std::string(64, 'c'), CacheState::Download},
        {folder, CacheState::Download},  // a folder is no entry
        {"abc", CacheState::Download},
        {"../outside", CacheState::Download},
        {"..", CacheState::Download},
        {"", CacheState::Download},
        {a + "/", CacheState::Download},
        {a + ".partial", CacheState::Download},
    };
    for (const Case& c : cases) EXPECT_EQ(cacheStateOf(cache, c.sha256), c.want) << c.sha256;
    // A cache folder that does not exist yet means Download for a well-formed digest, not an
    // error.
    EXPECT_EQ(cacheStateOf(tmp / "missing", a), CacheState::Download);
}

}  // namespace
}  // namespace orvex
