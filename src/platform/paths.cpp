#include "platform/paths.h"

#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

Result<fs::path> dataDir() {
    const auto base = sys::localAppData();
    if (!base) return fail("LOCALAPPDATA not set");
    return *base / "Orvex";
}

Result<fs::path> cacheDir() { return TRY(dataDir()) / "cache"; }

Result<fs::path> stateDir() { return TRY(dataDir()) / "state"; }

}  // namespace orvex
