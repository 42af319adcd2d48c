#include "platform/instance.h"

#include <charconv>
#include <thread>

#include "platform/sys.h"

namespace orvex::instance {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryInterval = 100ms;
// The holder writes its id right after it has taken the lock; a start that looks in between
// finds the file empty (or as an earlier holder left it, being rewritten) for a moment.
constexpr auto kOwnerReadLimit = 2s;

std::uint32_t parsePid(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return pid;
}

std::uint32_t readOwner(const std::filesystem::path& lockFile) {
    const auto deadline = std::chrono::steady_clock::now() + kOwnerReadLimit;
    for (;;) {
        if (auto text = sys::readFile(lockFile); text)
            if (const std::uint32_t pid = parsePid(*text); pid != 0) return pid;
        if (std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

Result<Attempt> lockDataFolder(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
    const std::filesystem::path lockFile = folder / std::string(lockFileName);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::optional<Lock> lock = TRY(detail::tryLock(lockFile));
        if (lock) return Attempt{std::move(lock), 0};
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kRetryInterval);
    }
    return Attempt{std::nullopt, readOwner(lockFile)};
}

}  // namespace orvex::instance
