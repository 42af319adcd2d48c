// The update check, version comparison and the self-update swap.
#pragma once

namespace orvex {

// Removes the executable an earlier self-update moved aside ("<exe>.old"); ignores every error.
void cleanupOldUpdate();

}  // namespace orvex
