// Verified downloads: a body streamed into a file and hashed on the way, the digest of a file,
// a flushed copy, and the one form of digest text that may name a cache entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex {

// How much of a download is accepted. Production uses the defaults; tests lower them so that
// a cut body or a time-out needs neither 512 MiB nor five minutes.
struct DownloadLimits {
    std::uint64_t maxBody = 536870912;             // bytes kept; the rest is dropped silently
    std::chrono::milliseconds timeout{300000};     // connect, redirects and the whole body
};

// Fetches `url` (its only header the launcher's `userAgent`) into `dest`, 0644, replacing any
// file there, and flushes it to stable storage. A status other than 200 gives "HTTP %d" and
// leaves `dest` uncreated. Returns the SHA-256 of the bytes written (64 lower-case hex digits),
// computed while they stream through, so the caller need not read the file again.
Result<std::string> downloadHashed(const std::string& url, const std::filesystem::path& dest,
                                   const DownloadLimits& limits = {});
Result<void> downloadFile(const std::string& url, const std::filesystem::path& dest,
                          const DownloadLimits& limits = {});

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal digits.
Result<std::string> sha256File(const std::filesystem::path& path);

// Copies the bytes of `src` to `dest` (0644, replacing; a link at `dest` is replaced, not
// followed), by the fastest faithful means the platform offers, and flushes `dest` to stable
// storage.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dest);

// True for exactly 64 hexadecimal digits (either case): the only texts that may name a cache
// entry, so that a manifest can never point the cache at another path.
bool isValidDigest(std::string_view sha256);

}  // namespace orvex
