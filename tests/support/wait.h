// Waiting for a condition instead of sleeping "long enough": the limit only bounds a wait that
// fails, so a test's verdict does not depend on how fast the machine is.
//
//   ASSERT_TRUE(waitUntil([&] { return fs::exists(done); }, 20s)) << "the script finished";
#pragma once

#include <chrono>
#include <functional>

namespace orvex::testing {

// True as soon as `condition` holds (it is asked again every `step`: a condition that costs a
// request to another program asks less often); false when it still does not hold once `limit`
// has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// The instant `limit` from now; a limit too long to add gives the end of time ("no limit").
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds limit);

}  // namespace orvex::testing
