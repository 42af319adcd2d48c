#include "game/spawn.h"
#include "game/spawn_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include <gio/gio.h>

#include "game/gamefacts.h"
#include "base/scopedhandle_linux.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace orvex {

namespace {

// Process ids under /proc, ascending: readdir's order is the kernel's and not promised.
std::vector<std::uint32_t> listPids() {
    std::vector<std::uint32_t> pids;
    ScopedDir proc(::opendir("/proc"));
    if (!proc) return pids;
    while (const dirent* e = ::readdir(proc.get())) {
        const std::string_view name = e->d_name;
        std::uint32_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && end == name.data() + name.size() && pid != 0) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// argv[0] of a process; empty for kernel threads, zombies and processes gone meanwhile.
std::string readArgv0(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        const std::string_view chunk(buf, static_cast<size_t>(n));
        const size_t nul = chunk.find('\0');
        out.append(chunk.substr(0, nul));
        if (nul != std::string_view::npos) return out;
    }
}

// The whole command line of a process, one argument an element; empty as readArgv0. Long
// command lines are cut at 64 KiB: what is looked for sits at their start.
std::vector<std::string> readCommandLine(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string raw;
    char buf[4096];
    while (raw.size() < 65536) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> argv;
    for (size_t start = 0; start < raw.size();) {
        const size_t nul = raw.find('\0', start);
        argv.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return argv;
}

// Whether `pid` is still a game process: gone, a zombie or a reused id all read as no.
bool isGameProcess(std::uint32_t pid) { return isGameImageName(imageNameOfArgv0(readArgv0(pid))); }

}  // namespace

Result<void> LaunchGame() {
    const std::string uri(game::launchURI);
    ScopedPtr<GError, g_error_free> err;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.put()))
        return wrapf("steam launch failed", Error(err && err->message ? err->message : "no handler for steam:// links"));
    return {};
}

std::uint32_t findGamePID() {
    for (const std::uint32_t pid : listPids())
        if (isGameProcess(pid)) return pid;
    return 0;
}

std::vector<std::uint32_t> steamLaunchPIDs() {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t pid : listPids())
        if (isSteamLaunchOfGame(readCommandLine(pid))) out.push_back(pid);
    return out;
}

namespace spawn_detail {

PidfdCalls PidfdCalls::real() {
    return {[](std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); },
            [](int pidfd) {
                pollfd p{pidfd, POLLIN, 0};
                return ::poll(&p, 1, -1);
            }};
}

Result<void> awaitProcessExitWith(std::uint32_t pid, const PidfdCalls& calls, const WaitClock& clock) {
    ScopedFd pidfd(calls.open(pid));
    if (!pidfd && errno == ESRCH) {
        // No such process: it has ended already, and the caller says it could not be opened.
        const auto ec = sys::lastError();
        return std::unexpected(Error(sys::errorText(ec), ec));
    }
    // The pidfd turns readable when the process exits: one blocking poll, no probing.
    int polled = -1;
    if (pidfd)
        while ((polled = calls.poll(pidfd.get())) < 0 && errno == EINTR) {
        }
    if (polled >= 0) return {};
    // Without a pidfd (an old kernel, no descriptors left) or a working poll nothing says the game
    // has ended, and the clean-up must not run under a live game: watch it the slow way instead.
    const auto ec = sys::lastError();
    logf("wait-for-exit: {}({}): {}; probing every {} until it exits", pidfd ? "poll" : "pidfd_open", pid,
         sys::errorText(ec), formatDuration(pollInterval));
    while (isGameProcess(pid)) clock.sleep(pollInterval);
    return {};
}

Result<void> awaitProcessExit(std::uint32_t pid) { return awaitProcessExitWith(pid, PidfdCalls::real(), WaitClock::real()); }

}  // namespace spawn_detail

}  // namespace orvex
