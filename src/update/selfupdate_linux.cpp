// The Linux half of the self-update: an sh script started in a session of its own, so that it
// outlives the launcher it waits for.
#include "update/selfupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/sys.h"

extern char** environ;

namespace orvex {

std::string_view swapScriptName() { return "orvex_update.sh"; }

Result<std::string> swapScriptBytes(const std::filesystem::path& exe, const std::filesystem::path& newExe,
                                    std::uint32_t pid, std::string_view version) {
    // A failed swap can only be told in the log: the launcher that would show it has exited.
    const auto log = logFilePath();
    return composeSwapSh(sys::toUtf8(exe), sys::toUtf8(newExe), pid, version, log ? sys::toUtf8(*log) : "");
}

unsigned swapScriptPermissions() { return 0755; }

Result<void> makeExecutable(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0755) != 0) return std::unexpected(Error::file("chmod", path, sys::lastError()));
    return {};
}

Result<std::uint32_t> startSwapScript(const std::filesystem::path& script, const std::filesystem::path& folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Detached: no terminal, no pipes of whoever started the launcher held open by the script.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own: closing the launcher's terminal or process group does not end it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

    std::string sh = "/bin/sh";
    std::string path = script.string();
    char* argv[] = {sh.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(Error::system("start " + path, std::error_code(rc, std::generic_category())));
    return static_cast<std::uint32_t>(pid);
}

}  // namespace orvex
