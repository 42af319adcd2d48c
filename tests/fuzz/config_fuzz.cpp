// The settings file: whatever decodes, encodes and decodes again to the same record, and the
// file it writes is stable; whatever does not decode fails with a message, never a crash.
#include "app/config.h"
#include "fuzz_support.h"

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = decodeConfig(fuzz::asText(data, size));
    if (!first) {
        FUZZ_CHECK(!first.error().message().empty(), "a decode failure without a message");
        return 0;
    }
    const std::string encoded = encodeConfig(*first);
    const auto second = decodeConfig(encoded);
    FUZZ_CHECK(second.has_value(), "the written file does not read back: {}\n{}", second.error().message(), encoded);
    FUZZ_CHECK(*second == *first, "the file reads back to another record:\n{}", encoded);
    FUZZ_CHECK(encodeConfig(*second) == encoded, "writing the read-back record gives other bytes:\n{}", encoded);

    // The profile alone, as the page receives it.
    const std::string profile = encodeProfile(first->profile, 0);
    const auto again = decodeProfile(profile);
    FUZZ_CHECK(again.has_value() && *again == first->profile, "the profile does not read back:\n{}", profile);
    return 0;
}
