// The byte-level file work under the blob cache and staging: a streaming SHA-256, a fast
// flushed copy and a folder flush. OpenSSL and copy_file_range on Linux (fileops_linux.cpp),
// BCrypt and FlushFileBuffers on Windows (fileops_windows.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::fileops {

// SHA-256 fed piece by piece, so a download is hashed as it streams to disk.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const char> bytes);
    // 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string hexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads the file once through a fixed-size buffer.
Result<std::string> sha256OfFile(const std::filesystem::path& path);

enum class Flush {
    Now,    // on stable storage before the call returns
    Later,  // left to a FlushSet
};

// Creates or truncates `dest` (0644) and fills it with the bytes of `src`, flushed to stable
// storage unless `flush` says Later. On a copy error `dest` keeps what was written.
Result<void> copyContent(const std::filesystem::path& src, const std::filesystem::path& dest,
                         Flush flush = Flush::Now);

enum class NewFile {
    Written,    // created and filled
    PathTaken,  // something was there already (a link, even a dangling one, included): untouched
};

// Creates `path` only where nothing is (permission bits `permissions`) and writes `content` into
// it. Never opens an existing file and never follows a link at the path, so it cannot write over
// or through anything that was there. On a write error the created file keeps what was written.
Result<NewFile> writeNewFile(const std::filesystem::path& path, std::string_view content, unsigned permissions);

// Makes the folder's entries (a rename, a removal) durable. No-op where renames are already
// written through.
Result<void> syncFolder(const std::filesystem::path& folder);

// Files, and folders whose entries changed, written now and flushed to stable storage later all
// in one go: the disk is asked once for all of them instead of once for each. On Linux that is
// one syncfs per file system, which also writes what other programs left unwritten there; on
// Windows FlushFileBuffers for each file, side by side.
class FlushSet {
public:
    FlushSet();
    ~FlushSet();
    FlushSet(FlushSet&&) noexcept;
    FlushSet& operator=(FlushSet&&) noexcept;

    // Nothing is flushed yet; a path that cannot be examined makes flush() fail. Add a folder
    // before the files in it: on Linux those then need no look of their own.
    void add(const std::filesystem::path& path);
    // Flushes everything added so far and starts afresh. The first error met.
    Result<void> flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::fileops
