// Signed documents. Beside each document U the content service serves U + ".sig":
//
//   {"signed": "<base64 of P>", "signatures": [{"sig": "<base64>"}, …]}
//
// where P, the payload, is the UTF-8 JSON object
//
//   {"type": T, "channel": C, "seq": N, "sha256": D, "expires": E}
//
// naming the document (T: "launcher-manifest", "client-manifest" or "server-list"; C its channel,
// "" for the server list), its place in the publisher's sequence N (≥ 1, only ever growing for a
// (T, C)), the SHA-256 of its exact bytes D and an optional RFC 3339 expiry E. Each sig is an
// ECDSA P-256 / SHA-256 signature of P's exact bytes in DER, as `openssl dgst -sha256 -sign`
// writes it. The publisher's public keys are built in; a build without them checks nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvex {

inline constexpr std::string_view kLauncherManifestType = "launcher-manifest";
inline constexpr std::string_view kClientManifestType = "client-manifest";
inline constexpr std::string_view kServerListType = "server-list";

// What a fetch asks for: the payload must name exactly this.
struct DocumentKind {
    std::string type;
    std::string channel;
};

// The payload P, as the publishing tool writes it and a check reads it.
struct SignedPayload {
    std::string type;
    std::string channel;
    std::int64_t seq = 0;
    std::string sha256;
    std::string expires;  // empty: none (the key is left out)
};

// P's exact bytes: compact JSON, keys in the order above.
std::string encodeSignedPayload(const SignedPayload& payload);
// Every key but "expires" must be there, spelled exactly; N ≥ 1 and D a SHA-256 in hex.
Result<SignedPayload> decodeSignedPayload(std::string_view bytes);

// The PEM text of the keys this build pins (CMake's ORVEX_PUBLISHER_KEYS), empty when it pins
// none. Defined by the generated source of the library orvex_publisher_keys.
std::string_view pinnedPublisherKeysPem();

// The DER body of each "PUBLIC KEY" block of `pem`, in order; other blocks are passed over.
Result<std::vector<std::string>> readPublicKeys(std::string_view pem);

// This build's pinned keys, read once. Empty: documents are not signature-checked.
const std::vector<std::string>& pinnedPublisherKeys();

// Standard base64 with padding; white space is skipped.
Result<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// An RFC 3339 time ("2026-12-15T10:04:05Z", "…05.25+01:00"), to the second (whole seconds
// reach far past the year 2262, where the system clock's nanoseconds end).
Result<std::chrono::sys_seconds> parseRfc3339(std::string_view text);

// What a check needs besides the document.
struct SignatureCheck {
    std::vector<std::string> keys;        // DER public keys; at least one
    std::filesystem::path seqFile;        // the highest N accepted per (T, C)
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Checks `document`, fetched from `url`, against its signature file (nullopt: the server has
// none), in this order: some signature verifies under some key; T and C are `kind`; E has not
// passed; N is not below the highest accepted for (T, C); D is the document's digest. Then
// records N. Fails with "signature check failed for <url>: <reason>".
Result<void> checkSignedDocument(const std::string& url, const DocumentKind& kind, std::string_view document,
                                 const std::optional<std::string>& signature, const SignatureCheck& check);

// "state/document-seq.json" in the data folder.
Result<std::filesystem::path> documentSeqFile();

// Fetches the document at `url` within the document limits and, when this build pins keys, its
// signature file with the same limits, and checks it before anything reads it. Returns the
// document's bytes.
Result<std::string> fetchSignedDocument(const std::string& url, const DocumentKind& kind,
                                        std::chrono::milliseconds timeout);

// The log line a build without keys writes once at start; nothing for a build with keys.
void logSignatureCheckMode();

}  // namespace orvex
