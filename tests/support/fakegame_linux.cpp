#include "support/fakegame.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace orvex::testing {

std::filesystem::path fakeGameExe() { return ORVEX_FAKE_GAME_EXE; }

FakeGame FakeGame::start(const Options& options) {
    const std::filesystem::path program = options.program.empty() ? fakeGameExe() : options.program;
    std::vector<std::string> args{options.argv0.empty() ? program.string() : options.argv0, "--live-ms",
                                  std::to_string(options.lifetime.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("start fake game: ") + std::strerror(rc));
    FakeGame game;
    game.pid_ = static_cast<std::uint32_t>(pid);
    game.ended_ = false;
    return game;
}

bool FakeGame::waitExit(std::chrono::milliseconds timeout) {
    if (ended_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (r == static_cast<pid_t>(pid_) || (r < 0 && errno != EINTR)) {
            ended_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void FakeGame::stop() {
    if (ended_) return;
    kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
}

}  // namespace orvex::testing
