// Linux only: the parts of the wait for the game's exit, apart so that tests can make each
// system call fail as the kernel would.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "game/spawn.h"

namespace orvex::spawn_detail {

// The system calls of the exit wait; each returns -1 with errno set when it fails.
struct PidfdCalls {
    std::function<int(std::uint32_t pid)> open;  // pidfd_open: a descriptor to close
    std::function<int(int pidfd)> poll;          // poll for readability, without a time limit
    static PidfdCalls real();
};

// awaitProcessExit over the given calls and clock. When the pidfd cannot be opened (other than
// for a process that is gone) or polled, it logs that and probes every 500 ms on `clock` until
// the game's process is gone; an error only when the process had ended before it was opened.
Result<void> awaitProcessExitWith(std::uint32_t pid, const PidfdCalls& calls, const WaitClock& clock);

}  // namespace orvex::spawn_detail
