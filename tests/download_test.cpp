#include "content/download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::readAll;

// A file staging placed once may since have become a link to a file of the user's own; copying
// over it replaces the link and leaves the file it pointed at alone. A dangling link is replaced
// the same way instead of creating its target.
TEST(CopyFile, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
    TempDir dir;
    const fs::path src = dir.write("cache/blob", "client bytes");
    const fs::path users = dir.write("elsewhere/users.dll", "the user's own");
    struct Case {
        std::string name;
        fs::path target;  // what the link points at
    } cases[] = {
        {"link to a user's file", users},
        {"dangling link", dir / "elsewhere/missing.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir / "game/dxgi.dll";
        fs::create_directories(dest.parent_path());
        fs::remove(dest);
        std::error_code ec;
        fs::create_symlink(c.target, dest, ec);
        if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

        ASSERT_TRUE(copyFile(src, dest));
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dest)));
        EXPECT_EQ(readAll(dest), "client bytes");
        EXPECT_EQ(readAll(users), "the user's own");
        EXPECT_FALSE(fs::exists(dir / "elsewhere/missing.dll"));
    }
}

}  // namespace
}  // namespace orvex
