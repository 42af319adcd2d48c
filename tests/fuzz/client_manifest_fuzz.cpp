// The client manifest: whatever decodes, encodes (as the publishing tool writes it) and decodes
// again to the same manifest; whatever does not decode fails with a message.
#include "base/jsondoc.h"
#include "content/manifest.h"
#include "fuzz_support.h"

using namespace orvex;

namespace {

bool same(const ClientManifest& a, const ClientManifest& b) {
    if (a.Schema != b.Schema || a.Version != b.Version || a.Released != b.Released || a.Notes != b.Notes ||
        a.Files.size() != b.Files.size())
        return false;
    for (std::size_t i = 0; i < a.Files.size(); ++i) {
        const ClientFile &x = a.Files[i], &y = b.Files[i];
        if (x.Dest != y.Dest || x.URL != y.URL || x.SHA256 != y.SHA256 || x.Size != y.Size) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = json::parse(fuzz::asText(data, size));
    if (!doc) {
        FUZZ_CHECK(doc.error().message().starts_with("json: "), "{}", doc.error().message());
        return 0;
    }
    ClientManifest first;
    if (auto decoded = decodeClientManifest(*doc, first); !decoded) {
        FUZZ_CHECK(decoded.error().message().starts_with("json: "), "{}", decoded.error().message());
        return 0;
    }
    const std::string encoded = json::write(toJson(first), 2);
    const auto doc2 = json::parse(encoded);
    FUZZ_CHECK(doc2.has_value(), "the written manifest does not parse: {}\n{}", doc2.error().message(), encoded);
    ClientManifest second;
    const auto decoded2 = decodeClientManifest(*doc2, second);
    FUZZ_CHECK(decoded2.has_value(), "the written manifest does not decode: {}", decoded2.error().message());
    FUZZ_CHECK(same(first, second), "the manifest reads back changed:\n{}", encoded);
    FUZZ_CHECK(json::write(toJson(second), 2) == encoded, "writing it again gives other bytes:\n{}", encoded);
    return 0;
}
