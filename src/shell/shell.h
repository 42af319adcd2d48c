// The window shell: a frameless 1100x720 window whose face is the embedded page.
#pragma once

#include "app/window.h"

namespace orvex {

// Runs the window until it closes.
Result<void> runWindowShell(const WindowOptions& options);

}  // namespace orvex
