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

Result<void> decodeLauncherExe(const json::Value& v, std::string_view path, LauncherExe& out) {
    return json::decodeObject(v, path,
                              {json::text("url", out.URL), json::text("sha256", out.SHA256), json::integer("size", out.Size)});
}

Result<void> decodeClientFile(const json::Value& v, std::string_view path, ClientFile& out) {
    return json::decodeObject(v, path,
                              {json::text("dest", out.Dest), json::text("url", out.URL),
                               json::text("sha256", out.SHA256), json::integer("size", out.Size)});
}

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
    return json::decodeObject(v, "manifest",
                              {json::integer("schema", out.Schema), json::text("version", out.Version),
                               json::text("released", out.Released), json::text("min_supported", out.MinSupported),
                               json::object("exe", out.Exe, decodeLauncherExe), json::text("notes", out.Notes)});
}

Result<void> decodeClientManifest(const json::Value& v, ClientManifest& out) {
    return json::decodeObject(v, "manifest",
                              {json::integer("schema", out.Schema), json::text("version", out.Version),
                               json::text("released", out.Released),
                               json::objectList("files", out.Files, decodeClientFile), json::text("notes", out.Notes)});
}

json::Value toJson(const LauncherManifest& m) {
    json::Value v = json::Value::object();
    v["schema"] = m.Schema;
    v["version"] = m.Version;
    v["released"] = m.Released;
    v["min_supported"] = m.MinSupported;
    if (m.Exe) {
        json::Value exe = json::Value::object();
        exe["url"] = m.Exe->URL;
        exe["sha256"] = m.Exe->SHA256;
        exe["size"] = m.Exe->Size;
        v["exe"] = std::move(exe);
    } else {
        v["exe"] = nullptr;
    }
    v["notes"] = m.Notes;
    return v;
}

json::Value toJson(const ClientManifest& m) {
    json::Value v = json::Value::object();
    v["schema"] = m.Schema;
    v["version"] = m.Version;
    v["released"] = m.Released;
    json::Value files = json::Value::array();
    for (const ClientFile& f : m.Files) {
        json::Value file = json::Value::object();
        file["dest"] = f.Dest;
        file["url"] = f.URL;
        file["sha256"] = f.SHA256;
        file["size"] = f.Size;
        files.push_back(std::move(file));
    }
    v["files"] = std::move(files);
    v["notes"] = m.Notes;
    return v;
}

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
