#include "base/progress.h"

#include <cmath>

#include <fmt/format.h>

namespace orvex {

void SpeedMeter::add(Clock::time_point now, std::uint64_t done) {
    if (!last_) {
        first_ = last_ = now;
        lastDone_ = done;
        return;
    }
    const double dt = std::chrono::duration<double>(now - *last_).count();
    if (dt <= 0) return;
    const double rate = done > lastDone_ ? static_cast<double>(done - lastDone_) / dt : 0.0;
    const double tau = std::chrono::duration<double>(window_).count();
    const double alpha = 1.0 - std::exp(-dt / tau);
    // The first rate is taken whole: starting from 0 would hide a fast line for seconds.
    speed_ = speed_ == 0 ? rate : speed_ + alpha * (rate - speed_);
    last_ = now;
    lastDone_ = done;
}

bool SpeedMeter::settled() const { return first_ && last_ && *last_ - *first_ >= window_ && speed_ > 0; }

std::optional<std::int64_t> SpeedMeter::secondsLeft(std::uint64_t left) const {
    if (!settled() || speed_ < 1) return std::nullopt;
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / speed_));
}

std::string decimalBytes(std::uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} B", bytes);
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes) / 1000;
    size_t u = 0;
    // Rounded as shown: 999.96 kB reads "1.0 MB", not "1000 kB".
    while (u + 1 < std::size(units) && std::round(v) >= 1000) {
        v /= 1000;
        ++u;
    }
    if (std::round(v * 10) / 10 < 100) return fmt::format("{:.1f} {}", v, units[u]);
    return fmt::format("{:.0f} {}", v, units[u]);
}

namespace {

std::string duration(std::int64_t s) {
    if (s < 90) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min", (s + 30) / 60);
    return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

}  // namespace

std::string transferText(const TransferProgress& p) {
    std::string out = decimalBytes(p.done) + " of " + decimalBytes(p.total);
    if (p.retryIn) return out + " · stalled — retrying in " + duration(std::max<std::int64_t>(*p.retryIn, 0));
    if (p.speed >= 1) out += " · " + decimalBytes(static_cast<std::uint64_t>(p.speed)) + "/s";
    if (p.secondsLeft) out += " · " + duration(*p.secondsLeft) + " left";
    return out;
}

}  // namespace orvex
