// Verified downloads: a body streamed into a file and hashed on the way (one at a time, or many
// at once), the digest of a file, a flushed copy, and the one form of digest text that may name
// a cache entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fileops.h"
#include "platform/http.h"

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

// One file of a DownloadSet.
struct DownloadJob {
    std::string url;
    std::filesystem::path dest;  // removed first; written 0644 once the server answers 200
    std::int64_t size = 0;       // what the manifest says; 0 or less when unknown
};

// Downloads many files at once over a few kept-alive connections (HTTP/2 streams where the
// server offers them), each exactly like downloadHashed: its own time limit and body cap, hashed
// as the bytes arrive, flushed to stable storage before it counts as ended. Files are sent in
// the order given, except that a large one (or one of unknown size) waits while another large
// one runs: a big file then shares the line only with small ones, so its time limit means what
// it means when files come one after another.
class DownloadSet {
public:
    DownloadSet(std::vector<DownloadJob> jobs, const DownloadLimits& limits = {},
                const HttpBatchOptions& http = {});
    // Cancels what has not ended.
    ~DownloadSet();
    DownloadSet(const DownloadSet&) = delete;
    DownloadSet& operator=(const DownloadSet&) = delete;

    // Waits until job i has ended: the SHA-256 of its file, or its error ("HTTP %d", a transport
    // or file error; "cancelled" after cancel()).
    Result<std::string> wait(std::size_t i);

    // Ends every job that has not ended and returns once none of the set's files is written any
    // more. The files stay where they are; removing them is the caller's task. Any thread may
    // call it, also while another waits.
    void cancel();

    std::size_t size() const;
    const std::filesystem::path& dest(std::size_t i) const;

    // Files larger than this wait for each other.
    static constexpr std::int64_t kLarge = 16 << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal digits.
Result<std::string> sha256File(const std::filesystem::path& path);

// Now: the copy is on stable storage when the call returns; Later: the caller flushes it, with
// others, through a fileops::FlushSet.
using fileops::Flush;

// Copies the bytes of `src` to `dest` (0644, replacing; a link at `dest` is replaced, not
// followed), by the fastest faithful means the platform offers, and flushes `dest` to stable
// storage unless told to leave that for later.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dest, Flush flush = Flush::Now);

// True for exactly 64 hexadecimal digits (either case): the only texts that may name a cache
// entry, so that a manifest can never point the cache at another path.
bool isValidDigest(std::string_view sha256);

}  // namespace orvex
