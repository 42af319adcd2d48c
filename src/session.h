// Client staging: blob cache, staging into the game folder, staged-files record, clean-up.
#pragma once

#include "error.h"

namespace orvex {

// Removes the files an earlier session left staged, unless the game runs. True when a record
// was found and processed.
Result<bool> CleanupOrphans();

}  // namespace orvex
