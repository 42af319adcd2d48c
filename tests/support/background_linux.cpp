#include "support/background_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/tempdir.h"
#include "support/wait.h"

namespace orvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The parent's pid from /proc/PID/stat; the name field may hold spaces and parentheses.
// -1 for a process that has ended, also one that ends while it is read.
pid_t parentOf(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

}  // namespace

std::vector<pid_t> descendantsOf(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            children[parentOf(static_cast<pid_t>(pid))].push_back(static_cast<pid_t>(pid));
        }
        closedir(d);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// ---- Background -----------------------------------------------------------------------------

Background::Background(const fs::path& program, const Options& options) {
    std::vector<std::string> envStrings = environmentWith(options.env);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const int out = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + options.output.string());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);
    if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        ownGroup_ = true;
    }
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
}

Background::~Background() { stop(); }

std::optional<int> Background::waitForExit(std::chrono::milliseconds limit) {
    if (reaped_) return std::nullopt;
    std::optional<int> status;
    waitUntil(
        [&] {
            int s = 0;
            if (waitpid(pid_, &s, WNOHANG) != pid_) return false;
            reaped_ = true;
            status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
            return true;
        },
        limit);
    return status;
}

void Background::stop() {
    if (reaped_ || pid_ <= 0) return;
    // Children first, deepest last found: each by its own pid.
    for (pid_t p : descendantsOf(pid_)) kill(p, SIGKILL);
    // The group's id is the program's pid, which stays taken until it is reaped below.
    if (ownGroup_) kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int s = 0;
    waitpid(pid_, &s, 0);
    reaped_ = true;
}

// ---- Xvfb -----------------------------------------------------------------------------------

Environment xDisplayEnvironment(const std::string& display) {
    return {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}};
}

Xvfb::Xvfb(const fs::path& program, const std::string& screen, const fs::path& log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Background::Options o;
    o.args = {"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    o.output = log;
    o.passFd = fds[1];
    try {
        server_ = std::make_unique<Background>(program, o);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = deadlineAfter(60s);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb gave no display number: " + readAll(log));
    display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() = default;

}  // namespace orvex::testing
