// The list of folders the launcher created beside the staged-files record: whatever decodes,
// encodes and decodes again to the same list, and the bytes written for it are stable.
#include "fuzz_support.h"
#include "session/session.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = decodeStagedFolders(fuzz::asText(data, size));
    if (!first) {
        FUZZ_CHECK(first.error().message().starts_with("json: "), "{}", first.error().message());
        return 0;
    }
    const std::string encoded = encodeStagedFolders(*first);
    const auto second = decodeStagedFolders(encoded);
    FUZZ_CHECK(second.has_value(), "the written list does not read back: {}\n{}", second.error().message(), encoded);
    FUZZ_CHECK(*second == *first, "the list reads back changed:\n{}", encoded);
    FUZZ_CHECK(encodeStagedFolders(*second) == encoded, "writing it again gives other bytes:\n{}", encoded);
    return 0;
}
