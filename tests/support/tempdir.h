// Temporary folders, and what a folder holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace orvex::testing {

// A temporary folder that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const;

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

std::string readAll(const std::filesystem::path& path);

// `n` bytes of every value, the same for the same `salt`: file content no pattern makes easy.
std::string randomBytes(std::size_t n, unsigned salt);

// Every entry below a folder by its relative path (forward slashes): a file with its bytes, a
// folder as "<dir>". A folder that does not exist holds nothing. Compare two snapshots to show
// that a folder ended exactly as it began.
using Tree = std::map<std::string, std::string>;
Tree snapshotTree(const std::filesystem::path& root);

}  // namespace orvex::testing
