// The headless road: one play session from the command line.
#pragma once

#include "config.h"

namespace orvex {

// Runs the session with the settings' channel and the headless switches. Returns the process
// exit status: 0 after a normal end, 1 after a failure (already reported on standard error).
int runHeadless(const Config& config);

}  // namespace orvex
