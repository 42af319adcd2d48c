// The stand-in for platforms without a window shell: the window road stops with a clear error.
#include "shell/shell.h"

namespace orvex {

Result<void> runWindowShell(const WindowOptions&) {
    return fail("the window shell is not part of this build yet");
}

}  // namespace orvex
