#include "content/signed.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/jsondoc.h"
#include "base/text.h"
#include "content/download.h"
#include "content/manifest.h"
#include "platform/fileops.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sigverify.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

// ---- keys and encodings -----------------------------------------------------------------------

namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int held = 0;      // bits held in `bits`
    int symbols = 0;   // symbols read, padding included
    int padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padding > 0) return fail("not base64");
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        ++symbols;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    if (symbols % 4 != 0 || padding > 2 || (bits & ((1u << held) - 1)) != 0) return fail("not base64");
    return out;
}

std::string base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<std::string>> readPublicKeys(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
    std::vector<std::string> keys;
    for (size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
        at += begin.size();
        const size_t stop = pem.find(end, at);
        if (stop == std::string_view::npos) return fail("publisher keys: a PUBLIC KEY block has no end");
        auto der = base64Decode(pem.substr(at, stop - at));
        if (!der || der->empty()) return fail("publisher keys: a PUBLIC KEY block is not base64");
        keys.push_back(std::move(*der));
        at = stop + end.size();
    }
    return keys;
}

const std::vector<std::string>& pinnedPublisherKeys() {
    // The text is built in and was read at build time; a block that does not decode pins nothing
    // rather than everything, so it fails every check instead of turning the checks off.
    static const std::vector<std::string> keys = [] {
        const std::string_view pem = pinnedPublisherKeysPem();
        auto read = readPublicKeys(pem);
        if (read && (!read->empty() || pem.find_first_not_of(" \t\r\n") == std::string_view::npos)) return *read;
        return std::vector<std::string>{std::string()};
    }();
    return keys;
}

void logSignatureCheckMode() {
    const auto& keys = pinnedPublisherKeys();
    if (keys.empty()) logLine("signature check: this build pins no publisher key; documents are not signature-checked");
    else logf("signature check: documents must be signed by one of {} pinned publisher key(s)", keys.size());
}

// ---- time -------------------------------------------------------------------------------------

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Result<std::chrono::sys_seconds> parseRfc3339(std::string_view s) {
    using namespace std::chrono;
    int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
    if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
        return failf("not an RFC 3339 time: \"{}\"", s);
    size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        const size_t first = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == first) return failf("not an RFC 3339 time: \"{}\"", s);
    }
    int offsetMinutes = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh = 0, om = 0;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
            om > 59)
            return failf("not an RFC 3339 time: \"{}\"", s);
        offsetMinutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return failf("not an RFC 3339 time: \"{}\"", s);
    }
    const year_month_day date{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
    if (at != s.size() || !date.ok() || h > 23 || m > 59 || sec > 60) return failf("not an RFC 3339 time: \"{}\"", s);
    // A leap second counts as the second before the next minute.
    return sys_seconds(sys_days(date)) + hours(h) + minutes(m) + seconds(std::min(sec, 59)) - minutes(offsetMinutes);
}

// ---- the anti-rollback record -------------------------------------------------------------------

namespace {

// One (type, channel) and the highest N accepted for it.
struct Seen {
    std::string type;
    std::string channel;
    std::int64_t seq = 0;
};

// The record on disk: {"seen": [{"type", "channel", "seq"}, ...]}.
struct SeenRecord {
    std::vector<Seen> seen;
};

const json::Table<Seen> seenTable{
    json::text("type", &Seen::type),
    json::text("channel", &Seen::channel),
    json::integer("seq", &Seen::seq),
};

const json::Table<SeenRecord> seenRecordTable{json::objectList("seen", &SeenRecord::seen, seenTable)};

// Readers and writers of the record within this process; one launcher holds the data folder.
std::mutex seqMutex;

// The record as it is on disk. A record that cannot be decoded (a damaged file) is set aside as
// "<file>.broken" with a line in the log and counts as empty, so a bad disk block does not stop
// every fetch for good; a file that cannot be read at all stops the check.
Result<std::vector<Seen>> loadSeen(const fs::path& file) {
    auto text = sys::readFile(file);
    if (!text) {
        if (text.error().isNotFound()) return std::vector<Seen>{};
        return wrapf(fmt::format("could not read {}", sys::toUtf8(file)), std::move(text).error());
    }
    SeenRecord record;
    auto doc = json::parse(*text);
    Result<void> decoded = doc ? json::decode(*doc, "seen", seenRecordTable, record)
                               : Result<void>(std::unexpected(doc.error()));
    if (decoded && doc->is_object()) return std::move(record.seen);
    fs::path aside = file;
    aside += ".broken";
    const auto moved = sys::renameReplacing(file, aside);
    logf("signature check: {} is damaged ({}); {}, starting a new record", sys::toUtf8(file),
         decoded ? "not an object" : decoded.error().message(),
         moved ? "set aside as " + sys::toUtf8(aside) : "could not set it aside: " + moved.error().message());
    return std::vector<Seen>{};
}

Result<void> storeSeen(const fs::path& file, const std::vector<Seen>& seen) {
    TRY(sys::createDirs(file.parent_path(), 0700));
    TRY(sys::writeFileReplacing(file, json::write(json::encode(SeenRecord{seen}, seenRecordTable), 2) + "\n", 0600));
    return fileops::syncFolder(file.parent_path());
}

const json::Table<SignedPayload> payloadTable{
    json::required(json::text("type", &SignedPayload::type)),
    json::required(json::text("channel", &SignedPayload::channel)),
    json::required(json::integer("seq", &SignedPayload::seq)),
    json::required(json::text("sha256", &SignedPayload::sha256)),
    json::text("expires", &SignedPayload::expires, json::Empty::omit),
};

}  // namespace

std::string encodeSignedPayload(const SignedPayload& payload) { return json::write(json::encode(payload, payloadTable), 0); }

Result<SignedPayload> decodeSignedPayload(std::string_view bytes) {
    const json::Value doc = TRY(json::parse(bytes));
    if (!doc.is_object()) return fail("payload is not an object");
    SignedPayload p;
    TRY(json::decode(doc, "payload", payloadTable, p, json::Keys::exact));
    if (p.seq < 1 || !isValidDigest(p.sha256)) return fail("payload lacks a field");
    return p;
}

Result<fs::path> documentSeqFile() { return TRY(stateDir()) / "document-seq.json"; }

// ---- the check ----------------------------------------------------------------------------------

Result<void> checkSignedDocument(const std::string& url, const DocumentKind& kind, std::string_view document,
                                 const std::optional<std::string>& signature, const SignatureCheck& check) {
    const auto refuse = [&](std::string_view reason) { return failf("signature check failed for {}: {}", url, reason); };
    if (!signature) return refuse("no signature");

    // 1. Some signature verifies under some pinned key. A file that is not the signature format
    // holds no valid signature.
    std::string payloadBytes;
    {
        auto sigDoc = json::parse(*signature);
        if (!sigDoc || !sigDoc->is_object() || !sigDoc->contains("signed") || !(*sigDoc)["signed"].is_string())
            return refuse("no valid signature by a pinned key");
        auto decoded = base64Decode((*sigDoc)["signed"].get<std::string>());
        if (!decoded) return refuse("no valid signature by a pinned key");
        payloadBytes = std::move(*decoded);
        const json::Value* sigs = sigDoc->contains("signatures") ? &(*sigDoc)["signatures"] : nullptr;
        if (!sigs || !sigs->is_array() || sigs->empty()) return refuse("no signature");
        bool verified = false;
        for (const json::Value& entry : *sigs) {
            if (!entry.is_object() || !entry.contains("sig") || !entry["sig"].is_string()) continue;
            auto der = base64Decode(entry["sig"].get<std::string>());
            if (!der) continue;
            for (const std::string& key : check.keys) {
                auto ok = sigverify::verifyP256Sha256(key, payloadBytes, *der);
                if (ok && *ok) {
                    verified = true;
                    break;
                }
            }
            if (verified) break;
        }
        if (!verified) return refuse("no valid signature by a pinned key");
    }

    // 2. Made for what was asked. A signed payload that cannot be read names no document at all.
    auto payload = decodeSignedPayload(payloadBytes);
    if (!payload || payload->type != kind.type || payload->channel != kind.channel)
        return refuse("made for another document");

    // 3. Not expired.
    if (!payload->expires.empty()) {
        auto expires = parseRfc3339(payload->expires);
        if (!expires) return refuse("made for another document");
        if (*expires <= std::chrono::floor<std::chrono::seconds>(check.now)) return refuse("expired");
    }

    // 4. Not older than one already accepted; 5. the document is the one signed. The record is
    // read and written under one lock, so two fetches of one (T, C) cannot both pass it.
    const std::lock_guard lock(seqMutex);
    std::vector<Seen> seen = TRY(loadSeen(check.seqFile));
    auto known = std::ranges::find_if(seen, [&](const Seen& s) { return s.type == kind.type && s.channel == kind.channel; });
    if (known != seen.end() && payload->seq < known->seq) return refuse("older than one already seen");

    fileops::Sha256 hash;
    hash.update(std::span<const char>(document.data(), document.size()));
    if (hash.hexDigest() != asciiLower(payload->sha256)) return refuse("document does not match its signature");

    if (known == seen.end() || known->seq < payload->seq) {
        if (known == seen.end()) seen.push_back({kind.type, kind.channel, payload->seq});
        else known->seq = payload->seq;
        // The document stands on its own signature; a record that cannot be written only
        // weakens the next check, which the log says.
        if (auto stored = storeSeen(check.seqFile, seen); !stored)
            logf("signature check: could not record {} {} seq {}: {}", kind.type, kind.channel, payload->seq,
                 stored.error().message());
    }
    return {};
}

// ---- the fetch --------------------------------------------------------------------------------

Result<std::string> fetchSignedDocument(const std::string& url, const DocumentKind& kind,
                                        std::chrono::milliseconds timeout) {
    std::string document;
    const int status = TRY(fetchDocument(url, timeout, document));
    if (status != 200) return failf("HTTP {} for {}", status, url);
    const auto& keys = pinnedPublisherKeys();
    if (keys.empty()) return document;

    const std::string sigURL = url + ".sig";
    std::string sigBody;
    const int sigStatus = TRY(fetchDocument(sigURL, timeout, sigBody));
    std::optional<std::string> signature;
    if (sigStatus == 200) signature = std::move(sigBody);
    else if (sigStatus != 404 && sigStatus != 410) return failf("HTTP {} for {}", sigStatus, sigURL);

    SignatureCheck check{.keys = keys, .seqFile = TRY(documentSeqFile())};
    TRY(checkSignedDocument(url, kind, document, signature, check));
    return document;
}

}  // namespace orvex
