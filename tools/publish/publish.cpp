#include "publish/publish.h"

#include <algorithm>
#include <system_error>

#include "content/servers.h"
#include "base/relpath.h"
#include "content/download.h"
#include "platform/sys.h"

namespace orvex::publish {

namespace fs = std::filesystem;

namespace {

// The channel becomes a folder name here and a URL segment in the launcher.
Result<void> checkChannel(const std::string& channel) {
    const bool ok = !channel.empty() && channel != "." && channel != ".." &&
                    std::all_of(channel.begin(), channel.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '_' || c == '.';
                    });
    if (!ok) return failf("invalid channel \"{}\": use letters, digits, \".\", \"-\" and \"_\"", channel);
    return {};
}

Result<std::string> checkBaseURL(std::string url) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return failf("invalid base URL \"{}\": it must begin with https://", url);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// Copies `src` to OUT/files/ab/<sha256> unless it is there already; a partial copy never
// takes the final name.
Result<void> storeContent(const fs::path& src, const fs::path& out, const std::string& sha256) {
    const fs::path dest = sys::joinClean(out, contentPath(sha256));
    std::error_code ec;
    if (fs::exists(dest, ec)) {
        auto existing = TRY(sha256File(dest));
        if (existing == sha256) return {};
    }
    TRY(sys::createDirs(dest.parent_path(), 0755));
    fs::path tmp = dest;
    tmp += ".tmp";
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Error::file("copy", src, ec));
    return sys::renameReplacing(tmp, dest);
}

Result<void> writeDocument(const fs::path& path, const json::Value& doc) {
    TRY(sys::createDirs(path.parent_path(), 0755));
    return sys::writeFileReplacing(path, json::write(doc, 2) + "\n", 0644);
}

bool isInside(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    const fs::path b = fs::weakly_canonical(outer, ec);
    auto [mismatch, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return mismatch == b.end();
}

}  // namespace

std::string contentPath(std::string_view sha256) {
    return "files/" + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256);
}

Result<ClientManifest> publishClient(const ClientOptions& o) {
    TRY(checkChannel(o.channel));
    const std::string base = TRY(checkBaseURL(o.baseURL));
    std::error_code ec;
    if (!fs::is_directory(o.from, ec)) return failf("{} is not a folder", sys::toUtf8(o.from));
    if (isInside(o.out, o.from)) return failf("the output {} must not lie inside {}", sys::toUtf8(o.out), sys::toUtf8(o.from));

    struct Entry {
        std::string dest;
        fs::path path;
    };
    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(o.from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        // Joined by "/" component by component, so a backslash inside a Linux file name stays
        // visible (and refused) instead of turning into a separator.
        std::string dest;
        for (const fs::path& part : fs::relative(it->path(), o.from, ec)) {
            if (!dest.empty()) dest += '/';
            dest += sys::toUtf8(part);
        }
        if (!isSafeRelative(dest))
            return failf("refusing {}: the launcher refuses this destination", dest);
        entries.push_back({std::move(dest), it->path()});
    }
    if (ec) return std::unexpected(Error::file("read folder", o.from, ec));
    if (entries.empty()) return failf("no files in {}", sys::toUtf8(o.from));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.dest < b.dest; });

    ClientManifest m;
    m.Schema = 1;
    m.Version = o.version;
    m.Released = o.released;
    m.Notes = o.notes;
    for (const Entry& e : entries) {
        const std::string sha = TRY(sha256File(e.path));
        const auto size = fs::file_size(e.path, ec);
        if (ec) return std::unexpected(Error::file("stat", e.path, ec));
        TRY(storeContent(e.path, o.out, sha));
        m.Files.push_back({e.dest, base + "/" + contentPath(sha), sha, static_cast<std::int64_t>(size)});
    }
    TRY(writeDocument(sys::joinClean(o.out, "client/" + o.channel + "/manifest.json"), toJson(m)));
    return m;
}

Result<LauncherManifest> publishLauncher(const LauncherOptions& o) {
    TRY(checkChannel(o.channel));
    const std::string base = TRY(checkBaseURL(o.baseURL));
    if (o.version.empty()) return fail("the launcher's version is required");
    std::error_code ec;
    if (!fs::is_regular_file(o.exe, ec)) return failf("{} is not a file", sys::toUtf8(o.exe));

    LauncherManifest m;
    m.Schema = 1;
    m.Version = o.version;
    m.Released = o.released;
    m.MinSupported = o.minSupported;
    m.Notes = o.notes;
    const std::string sha = TRY(sha256File(o.exe));
    const auto size = fs::file_size(o.exe, ec);
    if (ec) return std::unexpected(Error::file("stat", o.exe, ec));
    TRY(storeContent(o.exe, o.out, sha));
    m.Exe = LauncherExe{base + "/" + contentPath(sha), sha, static_cast<std::int64_t>(size)};
    TRY(writeDocument(sys::joinClean(o.out, "launcher/" + o.channel + "/manifest.json"), toJson(m)));
    return m;
}

Result<void> publishServers(const fs::path& from, const fs::path& out) {
    const std::string text = TRY(sys::readFile(from));
    auto doc = json::parse(text);
    if (!doc) return wrapf(sys::toUtf8(from), doc.error());
    ServerList list;
    if (auto r = decodeServerList(*doc, list); !r) return wrapf(sys::toUtf8(from), r.error());
    const std::vector<Server> servers = list.Servers.value_or(std::vector<Server>{});
    for (size_t i = 0; i < servers.size(); ++i) {
        const Server& s = servers[i];
        if (s.ID.empty() || s.Name.empty() || s.Address.empty())
            return failf("{}: servers[{}] needs an id, a name and an address", sys::toUtf8(from), i);
    }
    return writeDocument(sys::joinClean(out, "servers/list.json"), *doc);
}

}  // namespace orvex::publish
