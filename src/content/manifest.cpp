#include "content/manifest.h"

#include <fmt/format.h>

#include "base/text.h"
#include "content/signed.h"
#include "platform/http.h"
#include "buildinfo.h"

namespace orvex {

namespace {

// Keeps the body in memory; the HTTP layer already stops at the cap.
struct MemorySink : BodySink {
    std::string body;
    Result<void> open() override { return {}; }
    Result<void> write(std::span<const char> bytes) override {
        body.append(bytes.data(), bytes.size());
        return {};
    }
};

const json::Table<LauncherExe> launcherExeTable{
    json::text("url", &LauncherExe::URL),
    json::text("sha256", &LauncherExe::SHA256),
    json::integer("size", &LauncherExe::Size),
};

const json::Table<LauncherManifest> launcherManifestTable{
    json::integer("schema", &LauncherManifest::Schema),
    json::text("version", &LauncherManifest::Version),
    json::text("released", &LauncherManifest::Released),
    json::text("min_supported", &LauncherManifest::MinSupported),
    json::object("exe", &LauncherManifest::Exe, launcherExeTable),
    json::text("notes", &LauncherManifest::Notes),
};

const json::Table<ClientFile> clientFileTable{
    json::text("dest", &ClientFile::Dest),
    json::text("url", &ClientFile::URL),
    json::text("sha256", &ClientFile::SHA256),
    json::integer("size", &ClientFile::Size),
};

const json::Table<ClientManifest> clientManifestTable{
    json::integer("schema", &ClientManifest::Schema),
    json::text("version", &ClientManifest::Version),
    json::text("released", &ClientManifest::Released),
    json::objectList("files", &ClientManifest::Files, clientFileTable),
    json::text("notes", &ClientManifest::Notes),
};

}  // namespace

Result<int> fetchDocument(const std::string& url, std::chrono::milliseconds timeout, std::string& body) {
    HttpRequest request{.url = url,
                        .headers = {{"User-Agent", std::string(userAgent)}, {"Cache-Control", "no-cache"}},
                        .timeout = timeout,
                        .maxBody = documentMaxBytes};
    MemorySink sink;
    const int status = TRY(httpGet(request, sink));
    if (status == 200) body = std::move(sink.body);
    return status;
}

Result<json::Value> fetchJSON(const std::string& url, std::chrono::milliseconds timeout) {
    std::string body;
    const int status = TRY(fetchDocument(url, timeout, body));
    if (status != 200) return failf("HTTP {} for {}", status, url);
    return json::parse(body);
}

Result<void> decodeLauncherManifest(const json::Value& v, LauncherManifest& out) {
    return json::decode(v, "manifest", launcherManifestTable, out);
}

Result<void> decodeClientManifest(const json::Value& v, ClientManifest& out) {
    return json::decode(v, "manifest", clientManifestTable, out);
}

json::Value toJson(const LauncherManifest& m) { return json::encode(m, launcherManifestTable); }

json::Value toJson(const ClientManifest& m) { return json::encode(m, clientManifestTable); }

std::string launcherManifestURL(const ContentService& service, std::string_view channel) {
    return fmt::format("https://{}/launcher/{}/manifest.json", service.host, channel);
}

std::string clientManifestURL(const ContentService& service, std::string_view channel) {
    return fmt::format("https://{}/client/{}/manifest.json", service.host, channel);
}

Result<LauncherManifest> FetchLauncherManifest(const std::string& channel, const ContentService& service) {
    const std::string bytes = TRY(fetchSignedDocument(launcherManifestURL(service, channel),
                                                      {std::string(kLauncherManifestType), channel}, service.timeout));
    const json::Value doc = TRY(json::parse(bytes));
    LauncherManifest m;
    TRY(decodeLauncherManifest(doc, m));
    if (m.Exe) m.Exe->SHA256 = asciiLower(m.Exe->SHA256);
    return m;
}

Result<ClientManifest> FetchClientManifest(const std::string& channel, const ContentService& service) {
    const std::string bytes = TRY(fetchSignedDocument(clientManifestURL(service, channel),
                                                      {std::string(kClientManifestType), channel}, service.timeout));
    const json::Value doc = TRY(json::parse(bytes));
    ClientManifest m;
    TRY(decodeClientManifest(doc, m));
    for (ClientFile& f : m.Files) f.SHA256 = asciiLower(f.SHA256);
    return m;
}

}  // namespace orvex
