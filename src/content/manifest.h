// The content service's documents and the one fetch routine they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buildinfo.h"
#include "base/error.h"
#include "base/jsondoc.h"

namespace orvex {

// The one document client: the whole exchange (connection, TLS, redirects, headers and body)
// within this limit, and at most this many body bytes read.
inline constexpr std::chrono::milliseconds documentTimeout{15000};
inline constexpr std::uint64_t documentMaxBytes = 1048576;

// Where the documents come from. Production uses the build-time host; tests point the
// fetchers at their own loopback server (and a shorter time limit) through this value.
struct ContentService {
    std::string host = std::string(buildinfo::contentHost);
    std::chrono::milliseconds timeout = documentTimeout;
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

// One GET of a document within the document limits (the launcher's user agent, "Cache-Control:
// no-cache", at most documentMaxBytes read): the final status; `body` is filled only for 200.
Result<int> fetchDocument(const std::string& url, std::chrono::milliseconds timeout, std::string& body);

// Fetches one document (GET with the launcher's user agent and "Cache-Control: no-cache",
// only a final 200 accepted, at most documentMaxBytes read) and parses it as one JSON value.
Result<json::Value> fetchJSON(const std::string& url, std::chrono::milliseconds timeout = documentTimeout);

// The documents' decoders, by the rules of jsondoc.h. Digests are left as they came.
Result<void> decodeLauncherManifest(const json::Value& v, LauncherManifest& out);
Result<void> decodeClientManifest(const json::Value& v, ClientManifest& out);

// The JSON form of each document, keys in document order (used by the publishing tool).
json::Value toJson(const LauncherManifest& m);
json::Value toJson(const ClientManifest& m);

// "https://HOST/launcher/CHANNEL/manifest.json" and "https://HOST/client/CHANNEL/manifest.json";
// the channel goes in unchanged.
std::string launcherManifestURL(const ContentService& service, std::string_view channel);
std::string clientManifestURL(const ContentService& service, std::string_view channel);

// The manifests of a channel, with every SHA-256 lower-cased. In a build that pins publisher keys
// each is checked against its signature first (content/signed.h).
Result<LauncherManifest> FetchLauncherManifest(const std::string& channel, const ContentService& service = {});
Result<ClientManifest> FetchClientManifest(const std::string& channel, const ContentService& service = {});

}  // namespace orvex
