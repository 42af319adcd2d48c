#include "shell.h"

namespace orvex {

Result<void> runWindowShell(const WindowOptions&) {
    return fail("the window shell is not part of this build yet");
}

}  // namespace orvex
