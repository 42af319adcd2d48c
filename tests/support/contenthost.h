// Linux only: the build-time content host (buildinfo::contentHost, "localhost:PORT") served in
// the test process, for the tests that run the real launcher, which asks that host and no other.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "devserve/devserver.h"

namespace orvex::testing {

// The fixed loopback port of the build-time content host.
int contentHostPort();

// Serves `root` (created when missing) on that port with the test authority's certificate. A
// port another program holds fails at once, and the message says which port the tests need.
Result<std::unique_ptr<devserve::DevServer>> startContentHost(const std::filesystem::path& root);

}  // namespace orvex::testing
