// Stand-in while the staging module is being written.
#include "session.h"

namespace orvex {

namespace {
std::unexpected<Error> missing() { return fail("client staging is missing from this build"); }
}  // namespace

Result<std::string> downloadHashed(const std::string&, const std::filesystem::path&, const DownloadLimits&) { return missing(); }
Result<void> downloadFile(const std::string&, const std::filesystem::path&, const DownloadLimits&) { return missing(); }
Result<std::string> sha256File(const std::filesystem::path&) { return missing(); }
Result<void> copyFile(const std::filesystem::path&, const std::filesystem::path&) { return missing(); }
bool isSafeRelative(std::string_view) { return false; }
bool isValidDigest(std::string_view) { return false; }
int fetchPercent(std::size_t, std::size_t) { return 10; }
int installPercent(std::size_t, std::size_t) { return 75; }
std::filesystem::path gamePath(std::string_view, std::string_view) { return {}; }
Result<void> Stage(const std::string&, const ClientManifest&, const ProgressFn&, const StageOptions&) { return missing(); }
Result<std::filesystem::path> sidecarPath() { return missing(); }
Result<std::optional<Sidecar>> readSidecar() { return missing(); }
Result<void> writeSidecar(const Sidecar&) { return missing(); }
std::string encodeSidecar(const Sidecar&) { return {}; }
Result<Sidecar> decodeSidecar(std::string_view) { return missing(); }
Result<void> TrackExtraFile(const std::string&) { return missing(); }
Result<bool> Cleanup() { return missing(); }
Result<bool> CleanupOrphans() { return missing(); }
void pruneEmptyOrvexDirs(const std::string&) {}

}  // namespace orvex
