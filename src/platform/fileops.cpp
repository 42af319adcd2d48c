#include "platform/fileops.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace orvex::fileops {

namespace {

// Enough flushes in flight for the file system to gather them into a few commits; more only
// adds threads.
constexpr std::size_t kFlushThreads = 16;

}  // namespace

Result<void> flushAll(std::span<const std::filesystem::path> paths) {
    std::vector<std::optional<Error>> errors(paths.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++)
            if (auto r = flushPath(paths[i]); !r) errors[i] = std::move(r.error());
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t count = std::min(kFlushThreads, paths.size());
        for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
        work();
    }
    for (auto& e : errors)
        if (e) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace orvex::fileops
