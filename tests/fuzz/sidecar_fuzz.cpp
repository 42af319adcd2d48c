// The staged-files record: whatever decodes, encodes and decodes again to the same record, and
// the bytes written for it are stable.
#include "fuzz_support.h"
#include "session/session.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = decodeSidecar(fuzz::asText(data, size));
    if (!first) {
        FUZZ_CHECK(first.error().message().starts_with("json: "), "{}", first.error().message());
        return 0;
    }
    const std::string encoded = encodeSidecar(*first);
    const auto second = decodeSidecar(encoded);
    FUZZ_CHECK(second.has_value(), "the written record does not read back: {}\n{}", second.error().message(), encoded);
    FUZZ_CHECK(*second == *first, "the record reads back changed:\n{}", encoded);
    FUZZ_CHECK(encodeSidecar(*second) == encoded, "writing it again gives other bytes:\n{}", encoded);
    return 0;
}
