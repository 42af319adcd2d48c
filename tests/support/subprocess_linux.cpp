#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/subprocess_detail.h"
#include "support/wait.h"

extern char** environ;

namespace orvex::testing {

std::vector<std::string> environmentWith(const Environment& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e)
        if (const char* eq = std::strchr(*e, '=')) env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
    for (const auto& [k, v] : changes) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

namespace {

using detail::OutputLog;

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until they end or the child's owner stops it.
void readLoop(ChildProcess::Impl& impl, int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0 && !impl.stopReading) {
        if (poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                impl.log.append(static_cast<OutputLog::Stream>(i), buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                impl.log.close(static_cast<OutputLog::Stream>(i));
                --open;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) {
            close(fds[i].fd);
            impl.log.close(static_cast<OutputLog::Stream>(i));
        }
}

}  // namespace

namespace detail {

void endAll(ChildProcess::Impl& impl) {
    // A group id of 0 or 1 would reach this process's own group or every process there is.
    if (!impl.reaped && impl.pid > 1) ::kill(-static_cast<pid_t>(impl.pid), SIGKILL);
}

}  // namespace detail

std::filesystem::path buildPath(std::string_view unixPath) { return std::filesystem::path(unixPath); }

ChildProcess startProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    std::vector<std::string> envStrings = environmentWith(options.env);
    std::vector<std::string> argStrings{options.argv0.empty() ? program.string() : options.argv0};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> envp = pointers(envStrings), argv = pointers(argStrings);

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("spawn failed: pipe: ") + std::strerror(errno));
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error(std::string("spawn failed: pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out can end it with everything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    }
    auto impl = std::make_unique<ChildProcess::Impl>(false);
    impl->pid = static_cast<std::uint32_t>(pid);
    impl->reader = std::thread(readLoop, std::ref(*impl), outPipe[0], errPipe[0]);
    return ChildProcess(std::move(impl));
}

ChildProcess::~ChildProcess() {
    if (!impl_) return;
    if (!impl_->reaped) {
        detail::endAll(*impl_);
        waitForExit(std::chrono::milliseconds::max());
    }
    impl_->stopReading = true;
    if (impl_->reader.joinable()) impl_->reader.join();
}

void ChildProcess::kill() {
    if (!impl_->reaped) ::kill(static_cast<pid_t>(impl_->pid), SIGKILL);
}

bool ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (impl_->reaped) return true;
    const pid_t pid = static_cast<pid_t>(impl_->pid);
    const auto deadline = deadlineAfter(limit);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            impl_->reaped = true;
            if (WIFEXITED(status)) impl_->exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) impl_->signal = WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno != EINTR) {  // not ours to reap any more
            impl_->reaped = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace orvex::testing
