// The file operations staging is built on: SHA-256 of a file or a stream, whole-file copies,
// and flushing what was written to stable storage.
#include "platform/fileops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "content/download.h"
#include "platform/sys.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::randomBytes;
using testing::readAll;
using testing::TempDir;

TEST(FileOps, Sha256MatchesKnownDigestsWhetherStreamedOrReadBack) {
    TempDir dir;
    struct Case {
        std::string content;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir.write("f", c.content);
        EXPECT_EQ(sha256File(p).value(), c.digest);
        fileops::Sha256 pieces;  // uneven pieces, as a download delivers them
        for (size_t at = 0; at < c.content.size(); at += 7777)
            pieces.update(std::span<const char>(c.content.data() + at, std::min<size_t>(7777, c.content.size() - at)));
        EXPECT_EQ(pieces.hexDigest(), c.digest);
    }
    EXPECT_FALSE(sha256File(dir / "missing").has_value());
}

TEST(FileOps, CopyFileReplacesWholeAndFailsWithoutSource) {
    TempDir dir;
    const std::string big = randomBytes(3 * 1024 * 1024 + 17, 1);  // several buffers, odd tail
    const fs::path src = dir.write("src.bin", big);
    const fs::path dest = dir.write("dest.bin", randomBytes(5 * 1024 * 1024, 2));  // longer: must be cut
    ASSERT_TRUE(copyFile(src, dest));
    EXPECT_EQ(readAll(dest), big);

    const fs::path fresh = dir / "fresh.bin";
    EXPECT_FALSE(copyFile(dir / "missing.bin", fresh).has_value());
    EXPECT_FALSE(fs::exists(fresh));
}

TEST(FileOps, FlushSetFlushesWhatWasAddedAndNamesAPathThatIsGone) {
    TempDir dir;
    const fs::path file = dir.write("a/b/file.bin", "bytes");
    fileops::FlushSet set;
    set.add(file);
    set.add(file.parent_path());
    EXPECT_TRUE(set.flush());

    const fs::path gone = dir.path() / "gone.bin";
    set.add(file);
    set.add(gone);
    auto failed = set.flush();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(sys::toUtf8(gone)), std::string::npos) << failed.error().message();
    EXPECT_TRUE(set.flush()) << "a flush starts the set afresh";
}

}  // namespace
}  // namespace orvex
