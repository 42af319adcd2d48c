#include "publish/publish.h"

#include <algorithm>
#include <system_error>

#include "content/servers.h"
#include "base/relpath.h"
#include "content/download.h"
#include "content/signed.h"
#include "platform/fileops.h"
#include "platform/sys.h"
#include "publish/sign.h"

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

// The number a new signature takes: the option's, else one above the counter's; the counter
// keeps the highest used, so a later signature is never below an earlier one.
Result<std::int64_t> takeSeq(const fs::path& out, std::int64_t fromOption) {
    const fs::path counter = seqCounterPath(out);
    std::int64_t last = 0;
    if (auto text = sys::readFile(counter); text) {
        auto v = json::parse(*text);
        if (!v || !v->is_number_integer() || v->get<std::int64_t>() < 0)
            return failf("{}: not a sequence counter (one whole number)", sys::toUtf8(counter));
        last = v->get<std::int64_t>();
    } else if (!text.error().isNotFound()) {
        return std::unexpected(text.error());
    }
    const std::int64_t seq = fromOption > 0 ? fromOption : last + 1;
    TRY(sys::writeFileReplacing(counter, std::to_string(std::max(seq, last)) + "\n", 0644));
    return seq;
}

// Writes a document and, with a key, its signature file beside it.
Result<void> writeDocument(const fs::path& out, const std::string& relative, const json::Value& doc,
                           std::string_view type, const std::string& channel, const std::optional<Signing>& sign) {
    const fs::path path = sys::joinClean(out, relative);
    TRY(sys::createDirs(path.parent_path(), 0755));
    const std::string bytes = json::write(doc, 2) + "\n";
    fs::path sigPath = path;
    sigPath += ".sig";
    if (!sign) {
        // A signature left from an earlier signed publish would no longer match.
        std::error_code ec;
        fs::remove(sigPath, ec);
        if (ec) return std::unexpected(Error::file("remove", sigPath, ec));
        return sys::writeFileReplacing(path, bytes, 0644);
    }

    if (!sign->expires.empty()) TRY(parseRfc3339(sign->expires));
    const std::int64_t seq = TRY(takeSeq(out, sign->seq));
    fileops::Sha256 hash;
    hash.update(std::span<const char>(bytes.data(), bytes.size()));
    const SignedPayload payload{
        .type = std::string(type), .channel = channel, .seq = seq, .sha256 = hash.hexDigest(), .expires = sign->expires};
    const std::string signedBytes = encodeSignedPayload(payload);
    const std::string signature = TRY(signP256Sha256(sign->key, signedBytes));

    json::Value sigFile = json::Value::object();
    sigFile["signed"] = base64Encode(signedBytes);
    json::Value entry = json::Value::object();
    entry["sig"] = base64Encode(signature);
    sigFile["signatures"] = json::Value::array({entry});
    TRY(sys::writeFileReplacing(path, bytes, 0644));
    return sys::writeFileReplacing(sigPath, json::write(sigFile, 2) + "\n", 0644);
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
    TRY(writeDocument(o.out, "client/" + o.channel + "/manifest.json", toJson(m), kClientManifestType, o.channel, o.sign));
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
    TRY(writeDocument(o.out, "launcher/" + o.channel + "/manifest.json", toJson(m), kLauncherManifestType, o.channel,
                      o.sign));
    return m;
}

fs::path seqCounterPath(const fs::path& out) {
    fs::path tree = out.lexically_normal();
    if (tree.filename().empty()) tree = tree.parent_path();
    fs::path counter = tree;
    counter += ".seq";
    return counter;
}

Result<void> publishServers(const fs::path& from, const fs::path& out, const std::optional<Signing>& sign) {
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
    return writeDocument(out, "servers/list.json", *doc, kServerListType, "", sign);
}

}  // namespace orvex::publish
