// The operator's side of the content service: writes a channel's static content tree, which any
// static HTTPS server or CDN can then serve. Used by tools/orvex-publish.
//
//   OUT/client/CHANNEL/manifest.json     client files of a channel
//   OUT/launcher/CHANNEL/manifest.json   the launcher on offer on a channel
//   OUT/servers/list.json                the public server list
//   OUT/files/ab/abcdef…                 every file under its SHA-256 (content-addressed)
//
// Output is deterministic: the same input always gives the same bytes.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "content/manifest.h"

namespace orvex::publish {

struct ClientOptions {
    std::filesystem::path from{};  // folder of client files, laid out as in the game folder
    std::filesystem::path out{};   // the content tree
    std::string channel{};
    std::string baseURL{};         // where OUT is served, e.g. "https://cdn.example.org"
    std::string version{};
    std::string released{};
    std::string notes{};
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
};

// "files/ab/<sha256>": where a file lives in the tree, relative to OUT and the base URL.
std::string contentPath(std::string_view sha256);

// Writes the client manifest and copies every file to its content-addressed place. Refuses a
// destination the launcher would refuse, an empty folder and an output inside the input.
Result<ClientManifest> publishClient(const ClientOptions& options);

// Writes the launcher manifest and copies the executable to its content-addressed place.
Result<LauncherManifest> publishLauncher(const LauncherOptions& options);

// Checks a server list with the launcher's own decoder and writes it to OUT/servers/list.json.
Result<void> publishServers(const std::filesystem::path& from, const std::filesystem::path& out);

}  // namespace orvex::publish
