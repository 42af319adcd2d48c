#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvex {

// Where the downloads of a session stand.
struct TransferProgress {
    std::uint64_t done = 0;   // bytes there of those to fetch
    std::uint64_t total = 0;  // bytes to fetch; what is cached already does not count
    double speed = 0;         // bytes a second, smoothed; 0 until bytes have come
    std::optional<std::int64_t> secondsLeft{};  // only once the speed has settled
    std::optional<std::int64_t> retryIn{};      // seconds until a stalled or cut download is tried again

    bool operator==(const TransferProgress&) const = default;
};
// Where a long task stands. A report grows by members (a reader takes those it shows), so a
// new figure reaches the page without touching every place that reports or listens.
struct Progress {
    int percent = 0;     // whole, 0 to 100
    std::string status;  // the step, as the player reads it
    // While files download, a few times a second: the step stays that of the file being
    // fetched and this says where the downloads stand. Absent in a report of a new step.
    std::optional<TransferProgress> transfer{};

    bool operator==(const Progress&) const = default;
};
// May be empty (absent).
using ProgressFn = std::function<void(const Progress&)>;

// A download speed smoothed over a few seconds (an exponentially weighted average of the rate
// between samples), so that one late packet does not make the figure jump. Pure.
class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;
    // `window`: how long a change of pace takes to show about two thirds; the speed counts as
    // settled once samples have come for that long.
    explicit SpeedMeter(std::chrono::milliseconds window = std::chrono::seconds(3)) : window_(window) {}

    // The bytes done at `now`. Fewer than before (a file started again) counts as no progress.
    void add(Clock::time_point now, std::uint64_t done);
    double speed() const { return speed_; }
    bool settled() const;
    // The seconds left for `left` bytes, once settled and moving.
    std::optional<std::int64_t> secondsLeft(std::uint64_t left) const;

private:
    std::chrono::milliseconds window_;
    std::optional<Clock::time_point> first_, last_;
    std::uint64_t lastDone_ = 0;
    double speed_ = 0;
};

// Decimal units, three figures at most: "950 B", "84.2 MB", "402 MB", "1.5 GB". Pure.
std::string decimalBytes(std::uint64_t bytes);
// "84.2 MB of 402 MB · 11.3 MB/s · 25 s left", or "… · stalled — retrying in 4 s"; the speed
// and the time left only once known. Pure.
std::string transferText(const TransferProgress& p);

}  // namespace orvex
