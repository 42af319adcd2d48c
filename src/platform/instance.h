// One launcher per data folder. Two launchers on one data folder would undo each other's staging
// journal, remove each other's partial downloads and clean up under each other's game; so the
// launcher holds a lock on a file in the data folder for its whole life. The operating system
// drops the lock when the process ends, however it ends, so a crash never leaves a stale one.
// A later start that finds the lock held learns the holder's process id from the file and, for
// the window, can ask the holder to bring its window to the front.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/scopedhandle.h"

namespace orvex::instance {

// In the data folder: the lock, holding its owner's process id as decimal text.
inline constexpr std::string_view lockFileName = "launcher.lock";
// Linux, in the data folder: the FIFO on which the running window hears "come to the front".
inline constexpr std::string_view frontRequestName = "launcher.front";
// Windows: the class of the launcher's window, by which a later start finds it.
inline constexpr wchar_t windowClassName[] = L"OrvexLauncherWindow";

// The handle of a held lock, kept as an integer so that this header stays free of the
// platform's own: a file descriptor on Linux, a HANDLE on Windows.
struct LockHandleTraits {
    using type = std::intptr_t;
    static type invalid() { return -1; }
    static void close(type handle);  // per OS
};

// A held lock; released when it goes (or the process ends). Movable, not copyable.
class Lock {
public:
    Lock() = default;
    explicit Lock(std::intptr_t handle) : handle_(handle) {}
    bool held() const { return handle_.valid(); }

private:
    ScopedHandle<LockHandleTraits> handle_;
};

struct Attempt {
    std::optional<Lock> lock;  // set when this process now holds the lock
    std::uint32_t owner = 0;   // otherwise: the holder's process id (0 when it could not be read)
};

// Takes the lock of `folder` (which must exist), trying again until `wait` has passed while
// another process holds it. An error only when the lock file cannot be opened or locked at all.
Result<Attempt> lockDataFolder(const std::filesystem::path& folder,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Asks the launcher `owner` that holds the lock of `folder` to bring its window to the front,
// restored when it was minimised. The request carries nothing else. False when that launcher
// has no window to ask (a headless one, or one whose window is not up yet).
Result<bool> requestFront(const std::filesystem::path& folder, std::uint32_t owner);

// ---- per OS (instance_linux.cpp, instance_windows.cpp) ----

namespace detail {
// One try: the lock, or nullopt when another process holds it. Writes this process's id into
// the file once the lock is held.
Result<std::optional<Lock>> tryLock(const std::filesystem::path& lockFile);
}  // namespace detail

}  // namespace orvex::instance
