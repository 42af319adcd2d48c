#include "support/tempdir.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/sys.h"

namespace orvex::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path candidate = base / ("orvex-test-" + std::to_string(sys::processId()) + "-" +
                                     std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
        if (fs::create_directory(candidate)) {
            path_ = fs::canonical(candidate);
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempDir::operator/(std::string_view relative) const { return sys::joinClean(path_, relative); }

fs::path TempDir::write(std::string_view relative, std::string_view content) const {
    const fs::path p = *this / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
}

std::string readAll(const fs::path& path) {
    // A file of /proc may vanish while it is read (its process ended): the stream buffer then
    // throws, and what was read is worth nothing anyway.
    try {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::string randomBytes(std::size_t n, unsigned salt) {
    std::mt19937 gen(salt);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

Tree snapshotTree(const fs::path& root) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        t[fs::relative(it->path(), root).generic_string()] = it->is_directory() ? "<dir>" : readAll(it->path());
    return t;
}

}  // namespace orvex::testing
