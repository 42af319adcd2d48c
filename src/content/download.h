// Verified downloads: a body streamed into a file and hashed on the way (one at a time, or many
// at once), the digest of a file, a flushed copy, and the one form of digest text that may name
// a cache entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fileops.h"
#include "platform/http.h"

namespace orvex {

// How much of a download is accepted, and how a line that stalls or drops is met. Production
// uses the defaults; tests lower them so that a cut body, a stall or a back-off needs neither
// 512 MiB nor minutes.
struct DownloadLimits {
    std::uint64_t maxBody = 536870912;             // bytes kept; the rest is dropped silently
    // No overall limit, so a healthy file takes what the line needs; a transfer that moves fewer
    // than stallSpeed bytes a second over stallTime has stalled.
    std::chrono::seconds stallTime{30};
    std::uint32_t stallSpeed = 1024;
    std::chrono::milliseconds connectTimeout{30000};
    // Another try after a failure that may pass (the line dropped, stalled or timed out; a 408,
    // 429 or 5xx), at most this many in a row in which the file does not grow. Each waits
    // `backoff` doubled per try before it (about 1, 2, 4, 8 s, give or take a quarter), or the
    // server's Retry-After when that is longer; a Retry-After beyond maxRetryAfter fails at once.
    int retries = 4;
    std::chrono::milliseconds backoff{1000};
    std::chrono::seconds maxRetryAfter{120};
};

// Fetches `url` (its only header the launcher's `userAgent`) into `dest`, 0644, replacing any
// file there, and flushes it to stable storage, trying again as a DownloadSet does. A final
// status other than 200 gives "HTTP %d" and leaves `dest` uncreated. Returns the SHA-256 of the bytes written (64 lower-case hex digits),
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
    // The file at dest is what an earlier, cut download of the same file left: it is continued
    // where it stopped (a Range request) instead of being removed first.
    bool resume = false;
    // The digest the file must have, when known: a file continued from an earlier part that
    // comes out with another digest (the part was not what it seemed) is fetched again whole,
    // once. wait() returns the digest of the bytes either way.
    std::string sha256{};
    // A file at dest stays as it is until the server answers with a body, which then replaces it:
    // the self-update's download, whose failed attempt leaves an earlier one as it was.
    bool keepUntilAnswered = false;
};

// Where a DownloadSet stands, for progress reports.
struct DownloadProgress {
    std::uint64_t done = 0;     // bytes of the set's files that are there (resumed ones included)
    std::uint64_t total = 0;    // the sizes of the set's files, as far as they are known
    std::uint64_t fetched = 0;  // bytes received from the network, a restart counted again
    // When a file that failed for now is tried again; none while nothing waits for that.
    std::optional<std::chrono::steady_clock::time_point> retryAt;
};

// Downloads many files at once over a few kept-alive connections (HTTP/2 streams where the
// server offers them), each exactly like downloadHashed: its own stall limit and body cap, hashed
// as the bytes arrive, flushed to stable storage before it counts as ended. Files are sent in
// the order given, except that a large one (or one of unknown size) waits while another large
// one runs: a big file then shares the line only with small ones.
//
// A failure that may pass (see DownloadLimits) is tried again after a back-off; a file cut in
// the middle continues where it stopped when the server offers ranges (a 206), and starts again
// from the beginning when it does not (a 200). The digest covers the whole file either way.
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
    // Waits at most `upTo` for job i to end; whether it has.
    bool ready(std::size_t i, std::chrono::milliseconds upTo);

    // Ends every job that has not ended and returns once none of the set's files is written any
    // more. The files stay where they are; removing them is the caller's task. Any thread may
    // call it, also while another waits.
    void cancel();

    std::size_t size() const;
    const std::filesystem::path& dest(std::size_t i) const;
    // Whether job i ended cut (the line dropped or stalled past its tries, or the set was
    // cancelled) with a part of its file written: that part may be continued later.
    bool resumable(std::size_t i) const;
    DownloadProgress progress() const;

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
