#include "platform/instance.h"
#include "platform/instance_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sys.h"

namespace orvex::instance {

namespace fs = std::filesystem;

void LockHandleTraits::close(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

namespace detail {

Result<std::optional<Lock>> tryLock(const fs::path& lockFile) {
    // Close-on-exec: the game, Steam's handler and the swap script must not inherit the lock,
    // or it would outlive the launcher in them.
    ScopedFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(Error::file("open", lockFile, sys::lastError()));
    // flock belongs to the open file and ends with the last descriptor of it, so with the
    // process, also when it is killed.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<Lock>();
        return std::unexpected(Error::file("lock", lockFile, sys::lastError()));
    }
    const std::string pid = std::to_string(sys::processId()) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return std::unexpected(Error::file("write", lockFile, sys::lastError()));
    return std::optional<Lock>(Lock(fd.release()));
}

}  // namespace detail

Result<bool> requestFront(const fs::path& folder, std::uint32_t) {
    const fs::path path = folder / std::string(frontRequestName);
    // Non-blocking: with no window reading the FIFO the open fails at once (ENXIO) instead of
    // waiting for one.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT || errno == ENXIO) return false;
        return std::unexpected(Error::file("open", path, sys::lastError()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    const char request = '\n';
    if (::write(fd.get(), &request, 1) != 1 && errno != EAGAIN)  // full: requests are waiting already
        return std::unexpected(Error::file("write", path, sys::lastError()));
    return true;
}

Result<FrontListener> FrontListener::open(const fs::path& folder) {
    const fs::path path = folder / std::string(frontRequestName);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::file("remove", path, sys::lastError()));
    if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(Error::file("mkfifo", path, sys::lastError()));
    ScopedFd read(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!read) return std::unexpected(Error::file("open", path, sys::lastError()));
    ScopedFd keepOpen(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!keepOpen) return std::unexpected(Error::file("open", path, sys::lastError()));
    return FrontListener(path, std::move(read), std::move(keepOpen));
}

FrontListener::~FrontListener() {
    if (read_) ::unlink(path_.c_str());
}

bool FrontListener::drain() {
    bool any = false;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(read_.get(), buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

}  // namespace orvex::instance
