// The content service's documents and the one fetch routine they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "error.h"
#include "jsondoc.h"

namespace orvex {

// Where the documents come from. Production uses the build-time host; tests point the
// fetchers at their own loopback server through this value.
struct ContentService {
    std::string host = std::string(buildinfo::contentHost);
};

struct LauncherExe {
    std::string URL;
    std::string SHA256;
    std::int64_t Size = 0;
};

struct LauncherManifest {
    std::int64_t Schema = 0;
    std::string Version;
    std::string Released;
    std::string MinSupported;
    std::optional<LauncherExe> Exe;
    std::string Notes;
};

struct ClientFile {
    std::string Dest;
    std::string URL;
    std::string SHA256;
    std::int64_t Size = 0;
};

struct ClientManifest {
    std::int64_t Schema = 0;
    std::string Version;
    std::string Released;
    std::vector<ClientFile> Files;
    std::string Notes;
};

// Fetches one document and decodes it with the documents' rules.
Result<json::Value> fetchJSON(const std::string& url);

Result<LauncherManifest> FetchLauncherManifest(const std::string& channel, const ContentService& service = {});
Result<ClientManifest> FetchClientManifest(const std::string& channel, const ContentService& service = {});

}  // namespace orvex
