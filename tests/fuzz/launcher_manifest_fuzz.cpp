// The launcher manifest: decode, encode, decode gives the same manifest; the update decision
// taken from it is consistent with the version rules and its JSON for the page has every key.
#include "base/jsondoc.h"
#include "buildinfo.h"
#include "content/manifest.h"
#include "fuzz_support.h"
#include "update/selfupdate.h"

using namespace orvex;

namespace {

bool same(const LauncherManifest& a, const LauncherManifest& b) {
    if (a.Schema != b.Schema || a.Version != b.Version || a.Released != b.Released ||
        a.MinSupported != b.MinSupported || a.Notes != b.Notes || a.Exe.has_value() != b.Exe.has_value())
        return false;
    return !a.Exe || (a.Exe->URL == b.Exe->URL && a.Exe->SHA256 == b.Exe->SHA256 && a.Exe->Size == b.Exe->Size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = json::parse(fuzz::asText(data, size));
    if (!doc) return 0;
    LauncherManifest first;
    if (auto decoded = decodeLauncherManifest(*doc, first); !decoded) {
        FUZZ_CHECK(decoded.error().message().starts_with("json: "), "{}", decoded.error().message());
        return 0;
    }
    const std::string encoded = json::write(toJson(first), 2);
    const auto doc2 = json::parse(encoded);
    FUZZ_CHECK(doc2.has_value(), "the written manifest does not parse: {}\n{}", doc2.error().message(), encoded);
    LauncherManifest second;
    const auto decoded2 = decodeLauncherManifest(*doc2, second);
    FUZZ_CHECK(decoded2.has_value(), "the written manifest does not decode: {}", decoded2.error().message());
    FUZZ_CHECK(same(first, second), "the manifest reads back changed:\n{}", encoded);

    const UpdateInfo info = updateInfoFrom(first);
    const bool offers = first.Exe && !first.Version.empty();
    FUZZ_CHECK(info.Available == (offers && semverNewer(first.Version, launcherVersion)), "Available for {}",
               first.Version);
    FUZZ_CHECK(!info.Mandatory || (offers && semverNewer(first.MinSupported, launcherVersion)), "Mandatory for {}",
               first.MinSupported);
    FUZZ_CHECK(info.Version == first.Version && info.Notes == first.Notes, "version or notes not copied");
    FUZZ_CHECK(offers || (info.URL.empty() && info.SHA256.empty() && info.Size == 0), "an offer without an exe");
    const json::Value page = toJson(info);
    for (const char* key : {"Available", "Mandatory", "Version", "URL", "SHA256", "Size", "Notes"})
        FUZZ_CHECK(page.contains(key), "the page's update record lacks {}", key);
    const auto reread = json::parse(json::write(page, 0));
    FUZZ_CHECK(reread.has_value() && *reread == page, "the page's update record does not read back");
    return 0;
}
