// Whether a launcher watches a process: it holds a pidfd on it while it waits for the game to
// exit. A test ends the fake game only once that is so, or the launcher may never have seen it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace orvex::testing {

// Whether process `pid` holds a pidfd on process `target` (it may hold others too).
inline bool holdsHandleOn(pid_t pid, std::uint32_t target) {
    namespace fs = std::filesystem;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError) != "anon_inode:[pidfd]") continue;
        const std::string info = readAll(proc / "fdinfo" / it->path().filename());
        if (info.find("\nPid:\t" + std::to_string(target) + "\n") != std::string::npos) return true;
    }
    return false;
}

}  // namespace orvex::testing
