// The safe-relative-path check and the path joining, against the real file system: a dest that
// passes, joined to a game folder, names that folder or a place inside it, and laying a file
// there as staging does (folders created, then the file) writes inside it. The scratch game
// folder holds folders, a file, and links that point within it (to a folder, to its parent
// inside the folder, to itself, to nowhere); a sibling folder outside must never change.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/relpath.h"
#include "fuzz_support.h"
#include "platform/sys.h"

using namespace orvex;
namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path root, outside;
};

void layOut(const fs::path& root) {
    fs::create_directories(root / "Phoenix/Binaries/Win64/Mods");
    fs::create_directories(root / "a/b");
    sys::OutFile::open(root / "file", 0644).value().write(std::string_view("game"));
    fs::create_directory_symlink("a/b", root / "link");    // a folder inside
    fs::create_directory_symlink("..", root / "a/up");     // back to the game folder
    fs::create_directory_symlink(".", root / "a/b/self");  // itself
    fs::create_symlink("missing", root / "dangling");
    fs::create_symlink("loop", root / "loop");
}

// Made once per process and removed at its exit; never destroyed before that clean-up runs.
const Scratch& scratch() {
    static const Scratch* s = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-relpath-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        const fs::path base = fs::canonical(pattern);
        auto* made = new Scratch{base / "game", base / "outside"};
        fs::create_directories(made->outside / "keep");
        sys::OutFile::open(made->outside / "keep/file", 0644).value().write(std::string_view("outside"));
        layOut(made->root);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch().root.parent_path(), ec);
        });
        return made;
    }();
    return *s;
}

bool within(const fs::path& p, const fs::path& folder) {
    auto [end, at] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return end == folder.end();
}

// Everything below `folder` (not following links), so a change shows.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view dest = fuzz::asText(data, size);
    if (!isSafeRelative(dest)) return 0;
    const Scratch& s = scratch();
    static const std::vector<std::string> outsideBefore = listing(s.outside), rootBefore = listing(s.root);

    const fs::path joined = sys::joinClean(s.root, dest);
    FUZZ_CHECK(within(joined, s.root), "{} joins to {}", dest, joined.string());
    for (const fs::path& part : joined) FUZZ_CHECK(part != "..", "{} joins to {}", dest, joined.string());

    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(joined, ec);
    if (!ec) FUZZ_CHECK(within(resolved, s.root), "{} resolves to {}", dest, resolved.string());

    // Lay a file there the way staging does; whatever lands must land inside.
    if (sys::createDirs(joined.parent_path(), 0755)) {
        if (auto file = sys::OutFile::open(joined, 0644); file && file->write(std::string_view("x"))) {
            const fs::path landed = fs::canonical(joined, ec);
            FUZZ_CHECK(!ec && within(landed, s.root), "{} wrote to {}", dest, landed.string());
        }
    }
    FUZZ_CHECK(listing(s.outside) == outsideBefore, "{} changed the folder outside", dest);
    // Put the folder back: whatever appeared goes (a write through "dangling" makes "missing").
    if (const auto now = listing(s.root); now != rootBefore) {
        for (const std::string& entry : now)
            if (!std::binary_search(rootBefore.begin(), rootBefore.end(), entry)) fs::remove_all(entry, ec);
        FUZZ_CHECK(listing(s.root) == rootBefore, "{} left the game folder changed", dest);
    }
    return 0;
}
