#include "content/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/progress.h"
#include "platform/fileops.h"
#include "support/https_server.h"
#include "support/tempdir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::readAll;
using testing::HttpsServer;
using namespace std::chrono_literals;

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

// ---- a line that stalls, drops and is busy --------------------------------------------------------

// The bytes the test server's fixed routes send: a repeating alphabet.
std::string pattern(std::size_t n) {
    static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = alphabet[i % alphabet.size()];
    return out;
}

std::string digestOf(const std::string& bytes) {
    fileops::Sha256 hash;
    hash.update(bytes);
    return hash.hexDigest();
}

// Short limits, so that a stall is seen in a second and a back-off takes milliseconds.
DownloadLimits quick() {
    DownloadLimits limits;
    limits.stallTime = 1s;
    limits.backoff = 50ms;
    return limits;
}

class DownloadSetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new HttpsServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // The Range headers of the requests for `path` (relative to the server's host).
    static std::vector<std::string> rangesOf(const std::string& path) {
        const auto paths = server->requests();
        const auto ranges = server->ranges();
        std::vector<std::string> out;
        for (std::size_t i = 0; i < paths.size() && i < ranges.size(); ++i)
            if (paths[i] == path) out.push_back(ranges[i]);
        return out;
    }
    static inline HttpsServer* server = nullptr;
    static inline int counter = 0;
    TempDir dir;
};

// A file cut in the middle, stalled in the middle or trickling below the stall speed is taken up
// again where it stopped: the second request asks for the rest, the server answers 206, and the
// bytes fetched in all are the file's, once.
TEST_F(DownloadSetTest, ACutStalledOrTricklingFileContinuesWhereItStopped) {
    const std::size_t n = 200000;
    const std::string want = digestOf(pattern(n));
    for (const std::string fault : {"cut", "stall", "trickle&rate=400"}) {
        SCOPED_TRACE(fault);
        const std::string path = "/_test/faulty/" + std::to_string(n);
        const std::string query = "?fault=" + fault + "&n=" + std::to_string(counter++);
        const fs::path dest = dir / "file.bin";
        DownloadSet set({{server->url(path + query), dest, static_cast<std::int64_t>(n)}}, quick());
        ASSERT_EQ(set.wait(0).value(), want);
        EXPECT_EQ(readAll(dest), pattern(n));
        const auto ranges = rangesOf(path);
        ASSERT_GE(ranges.size(), 2u);
        EXPECT_EQ(ranges.front(), "");
        const std::string second = ranges[ranges.size() - 1];
        EXPECT_TRUE(second.starts_with("bytes=") && second != "bytes=0-") << second;
        const DownloadProgress p = set.progress();
        EXPECT_EQ(p.done, n);
        EXPECT_EQ(p.total, n);
        EXPECT_GE(p.fetched, n);
        EXPECT_LE(p.fetched, n + n / 20) << "resumed, not fetched again";
        counter++;
    }
}

// A server that ignores the Range answers 200 with the whole body: the file starts again from
// its first byte, and still comes out whole.
TEST_F(DownloadSetTest, AServerWithoutRangesStartsTheFileAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "the route's body is chunked, and WinHTTP under Wine ends a cut chunked body as if whole";
#endif
    const std::size_t n = 100000;
    const std::string url = server->url("/_test/faulty/" + std::to_string(n) + "?fault=cut&ranges=0&n=" + std::to_string(counter++));
    const fs::path dest = dir / "file.bin";
    DownloadSet set({{url, dest, static_cast<std::int64_t>(n)}}, quick());
    ASSERT_EQ(set.wait(0).value(), digestOf(pattern(n)));
    EXPECT_EQ(readAll(dest), pattern(n));
    EXPECT_EQ(set.progress().done, n);
    EXPECT_GT(set.progress().fetched, n);
}

// What is tried again and how long the tries wait: network errors, 408, 429 and 5xx after a
// back-off that doubles (or the server's Retry-After), every other status at once.
TEST_F(DownloadSetTest, RetriesWithBackOffOnlyWhatMayPass) {
    struct Case {
        std::string name;
        std::string path;
        DownloadLimits limits;
        bool ok;
        std::string error;   // when not ok
        std::size_t requests;
        std::chrono::milliseconds atLeast;
    };
    DownloadLimits three = quick();
    three.retries = 3;
    three.backoff = 200ms;
    const Case cases[] = {
        {"503 with Retry-After, twice", "/_test/faulty/1000?fault=503&after=1&times=2", quick(), true, "", 3, 1900ms},
        {"always 503: 1 + 3 tries, 200, 400, 800 ms apart", "/_test/status/503", three, false, "HTTP 503", 4, 1000ms},
        {"429 is tried again", "/_test/status/429", three, false, "HTTP 429", 4, 1000ms},
        {"408 is tried again", "/_test/status/408", three, false, "HTTP 408", 4, 1000ms},
        {"404 fails at once", "/_test/status/404", three, false, "HTTP 404", 1, 0ms},
        {"403 fails at once", "/_test/status/403", three, false, "HTTP 403", 1, 0ms},
        {"a Retry-After beyond the longest wait fails at once", "/_test/faulty/1000?fault=503&after=3600", three, false,
         "HTTP 503", 1, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path + (c.path.find('?') == std::string::npos ? "?" : "&") + "n=" + std::to_string(counter++);
        const std::size_t before = server->requests().size();
        const auto start = std::chrono::steady_clock::now();
        DownloadSet set({{server->url(path), dir / "file.bin", 0}}, c.limits);
        auto r = set.wait(0);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().message(), c.error);
        }
        EXPECT_EQ(server->requests().size() - before, c.requests);
        EXPECT_GE(took, c.atLeast);
        EXPECT_FALSE(set.resumable(0));
    }
}

// A file that the line keeps cutting beyond its tries ends as resumable, with the part received
// on disk; one that fails for good (a status not tried again) is not.
TEST_F(DownloadSetTest, AFileCutBeyondItsTriesKeepsItsPart) {
    const std::size_t n = 100000;
    DownloadLimits none = quick();
    none.retries = 0;
    const fs::path dest = dir / "file.bin";
    {
        DownloadSet set({{server->url("/_test/faulty/100000?fault=cut&n=" + std::to_string(counter++)), dest, 100000}}, none);
        EXPECT_FALSE(set.wait(0).has_value());
        EXPECT_TRUE(set.resumable(0));
    }
    EXPECT_EQ(readAll(dest), pattern(n / 2));
    // Continued by a later set, from where the part ends.
    const std::string path = "/_test/bytes/100000";
    DownloadSet again({{server->url(path), dest, 100000, true}}, none);
    EXPECT_EQ(again.wait(0).value(), digestOf(pattern(n)));
    EXPECT_EQ(rangesOf(path).back(), "bytes=50000-");
    EXPECT_EQ(again.progress().fetched, n / 2);
}

// ---- progress people trust ----------------------------------------------------------------------

TEST(TransferText, DecimalUnitsSpeedAndTimeLeft) {
    struct Case {
        TransferProgress p;
        std::string want;
    } cases[] = {
        {{.done = 84200000, .total = 402000000, .speed = 11300000, .secondsLeft = 25}, "84.2 MB of 402 MB · 11.3 MB/s · 25 s left"},
        {{.done = 0, .total = 999, .speed = 0}, "0 B of 999 B"},
        {{.done = 999960, .total = 1500000000, .speed = 2048}, "1.0 MB of 1.5 GB · 2.0 kB/s"},
        {{.done = 5000, .total = 10000, .speed = 500, .secondsLeft = 600}, "5.0 kB of 10.0 kB · 500 B/s · 10 min left"},
        {{.done = 1, .total = 2, .speed = 1, .secondsLeft = 3725}, "1 B of 2 B · 1 B/s · 1 h 2 min left"},
        {{.done = 84200000, .total = 402000000, .speed = 11300000, .secondsLeft = 25, .retryIn = 4},
         "84.2 MB of 402 MB · stalled — retrying in 4 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(transferText(c.p), c.want);
}

// The speed follows the line smoothly: one slow sample moves it only part of the way, and a
// time left comes only once it has settled.
TEST(SpeedMeter, SmoothsAndSettles) {
    SpeedMeter meter(3s);
    const auto t0 = SpeedMeter::Clock::now();
    meter.add(t0, 0);
    EXPECT_FALSE(meter.secondsLeft(1000));
    std::uint64_t done = 0;
    for (int i = 1; i <= 4; ++i) meter.add(t0 + i * 250ms, done += 250000);  // 1 MB/s
    EXPECT_NEAR(meter.speed(), 1e6, 1);
    EXPECT_FALSE(meter.settled()) << "only a second of samples";
    meter.add(t0 + 1250ms, done);  // nothing for a quarter second
    EXPECT_GT(meter.speed(), 0.8e6);
    EXPECT_LT(meter.speed(), 1e6);
    for (int i = 6; i <= 16; ++i) meter.add(t0 + i * 250ms, done += 250000);
    ASSERT_TRUE(meter.settled());
    const auto left = meter.secondsLeft(10000000);
    ASSERT_TRUE(left);
    EXPECT_NEAR(static_cast<double>(*left), 10, 1.5);
    meter.add(t0 + 4250ms, 0);  // a file started again: no progress, not a negative speed
    EXPECT_GE(meter.speed(), 0);
}

}  // namespace
}  // namespace orvex
