// What the window serves is what was staged: every page file the build staged is embedded under
// its own path with exactly its bytes, and those bytes are inside the launcher executable itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "shell/pagefiles.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::readAll;

// The folder and files the build embedded (ORVEX_EMBED_ROOT, "a|b/c|…").
fs::path stagedRoot() {
    std::string p = ORVEX_EMBED_ROOT;
#ifdef _WIN32
    if (!p.empty() && p[0] == '/') p = "Z:" + p;  // the build's Unix path under Wine
#endif
    return sys::u8path(p).make_preferred();
}

std::vector<std::string> stagedFiles() {
    std::vector<std::string> files;
    const std::string list = ORVEX_EMBED_FILES;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t bar = std::min(list.find('|', at), list.size());
        if (bar > at) files.push_back(list.substr(at, bar - at));
        at = bar + 1;
    }
    return files;
}

std::string bytesOf(const PageFile& f) { return std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()); }

TEST(PageFilesTest, EveryStagedFileIsServedWithItsBytes) {
    const std::vector<std::string> staged = stagedFiles();
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(pageFiles().size(), staged.size());
    for (const std::string& relative : staged) {
        SCOPED_TRACE(relative);
        const PageFile* served = findPageFile(pageFiles(), "/" + relative);
        ASSERT_NE(served, nullptr);
        EXPECT_EQ(bytesOf(*served), readAll(stagedRoot() / sys::u8path(relative)));
    }
    const PageFile* root = findPageFile(pageFiles(), "/");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->path, "index.html");
}

TEST(PageFilesTest, TheLauncherExecutableCarriesThem) {
    const std::string executable = readAll(orvex::testing::launcherExe());
    ASSERT_FALSE(executable.empty());
    for (const std::string& relative : stagedFiles()) {
        SCOPED_TRACE(relative);
        const std::string bytes = readAll(stagedRoot() / sys::u8path(relative));
        if (bytes.empty()) continue;
        const auto found = std::search(executable.begin(), executable.end(),
                                       std::boyer_moore_horspool_searcher(bytes.begin(), bytes.end()));
        EXPECT_NE(found, executable.end()) << "not in " << orvex::testing::launcherExe();
    }
}

}  // namespace
}  // namespace orvex
