// The operator's side of the content service: writes a channel's static content tree, which any
// static HTTPS server or CDN can then serve. Used by tools/orvex-publish.
//
//   OUT/client/CHANNEL/manifest.json     client files of a channel
//   OUT/launcher/CHANNEL/manifest.json   the launcher on offer on a channel
//   OUT/servers/list.json                the public server list
//   OUT/files/ab/abcdef…                 every file under its SHA-256 (content-addressed)
//   OUT/….json.sig                       with a key: each document's signature file
//
// With a key, each document gets its signature file (content/signed.h) beside it. Its sequence
// number comes from the counter OUT.seq kept beside the tree (the last number used; each
// signature takes the next) or from Signing::seq.
//
// Output is deterministic: the same input always gives the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "content/manifest.h"

namespace orvex::publish {

// How documents are signed.
struct Signing {
    std::filesystem::path key{};  // PEM private key, EC P-256
    std::int64_t seq = 0;         // 0: the counter's next number
    std::string expires{};        // RFC 3339; empty: never
};

struct ClientOptions {
    std::filesystem::path from{};  // folder of client files, laid out as in the game folder
    std::filesystem::path out{};   // the content tree
    std::string channel{};
    std::string baseURL{};         // where OUT is served, e.g. "https://cdn.example.org"
    std::string version{};
    std::string released{};
    std::string notes{};
    std::optional<Signing> sign{};
};

struct LauncherOptions {
    std::filesystem::path exe{};
    std::filesystem::path out{};
    std::string channel{};
    std::string baseURL{};
    std::string version{};
    std::string minSupported{};
    std::string released{};
    std::string notes{};
    std::optional<Signing> sign{};
};

// "files/ab/<sha256>": where a file lives in the tree, relative to OUT and the base URL.
std::string contentPath(std::string_view sha256);

// Writes the client manifest and copies every file to its content-addressed place. Refuses a
// destination the launcher would refuse, an empty folder and an output inside the input.
Result<ClientManifest> publishClient(const ClientOptions& options);

// Writes the launcher manifest and copies the executable to its content-addressed place.
Result<LauncherManifest> publishLauncher(const LauncherOptions& options);

// Checks a server list with the launcher's own decoder and writes it to OUT/servers/list.json.
Result<void> publishServers(const std::filesystem::path& from, const std::filesystem::path& out,
                            const std::optional<Signing>& sign = std::nullopt);

// OUT.seq: the last sequence number the signatures of the tree OUT used.
std::filesystem::path seqCounterPath(const std::filesystem::path& out);

}  // namespace orvex::publish
