// The headless road: one play session from the command line, without a window or the service
// object, and the dry run that only lists what staging would download.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/config.h"
#include "content/manifest.h"

namespace orvex {

// The headless switches, as the entry read them from the command line.
struct HeadlessOptions {
    bool dryRun = false;
    bool verify = false;
    bool syncOnly = false;
    // How long to wait for the game's process after the launch.
    std::chrono::milliseconds gameStartLimit = std::chrono::seconds(90);
};

// Runs the session with the settings' channel and the headless switches. Returns the process
// exit status: 0 after a normal end, 1 after a failure (already reported on standard error).
int runHeadless(const Config& config, const HeadlessOptions& options);

// Lists what staging would download for the settings' channel; touches nothing. Returns the
// exit status like runHeadless.
int dryRun(const Config& config);

// ---- the lines, as pure functions ---------------------------------------------------------

// "[ 10%] Downloading a.dll…\n": the percentage right-aligned in three columns.
std::string progressLine(int percent, std::string_view message);

// "[dry-run] manifest version 1.2.0, 3 files\n".
std::string dryRunHeader(const ClientManifest& manifest);

enum class CacheState { Cached, Download };

// "  CACHED    1234  0123456789ab…  →  Mods/Orvex/a.dll\n".
std::string dryRunLine(const ClientFile& file, CacheState state);

// Whether the cache holds an entry for this digest text. Only a well-formed digest (64 hex
// digits) names an entry; any other text lists as a download and nothing is probed for it.
CacheState cacheStateOf(const std::filesystem::path& cacheFolder, std::string_view sha256);

}  // namespace orvex
