#include "session.h"

namespace orvex {

Result<bool> CleanupOrphans() { return fail("the staged-files clean-up is missing from this build"); }

}  // namespace orvex
