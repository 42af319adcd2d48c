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

// Copies come out byte for byte whatever their size: empty, below and at the size whose
// write-back starts early, and across several kernel copy steps; flushed now or left for later;
// over a longer file that was there before.
TEST(CopyFile, CopiesEveryByteAtEverySize) {
    TempDir dir;
    const std::size_t MiB = 1 << 20;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, MiB - 1, MiB, 16 * MiB + 5, 35 * MiB + 7}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
        const fs::path src = dir.write("cache/blob-" + std::to_string(size), bytes);
        for (const Flush flush : {Flush::Now, Flush::Later}) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, flush " << (flush == Flush::Now ? "now" : "later"));
            const fs::path dest = dir.write("game/file.bin", std::string(size + 100, 'x'));
            ASSERT_TRUE(copyFile(src, dest, flush));
            EXPECT_EQ(fs::file_size(dest), size);
            EXPECT_TRUE(readAll(dest) == bytes);
        }
    }
}

}  // namespace
}  // namespace orvex
