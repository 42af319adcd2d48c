// The switch parser, over the launcher's own table. Arguments are the input cut at NUL bytes
// (a process argument can hold no NUL). Whatever parses gives values that, written back as
// "--name=value", parse to the same values and the same set switches; a refusal or a help
// request changes nothing.
#include "base/flags.h"
#include "fuzz_support.h"

using namespace orvex;

namespace {

const char* const kNames[] = {"config", "channel", "sync-only", "verify", "dry-run", "headless", "debug", "post-update"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    if (size > 0)
        for (std::string_view piece : fuzz::split(fuzz::asText(data, size), '\0', 32)) args.emplace_back(piece);

    const FlagSet table = launcherFlags();
    FlagSet flags = table;
    const auto result = flags.parse(args);
    FUZZ_CHECK(flags.usage() == table.usage(), "parsing changed the usage listing");

    if (result.outcome != FlagSet::Outcome::Ok) {
        FUZZ_CHECK((result.outcome == FlagSet::Outcome::Error) == !result.error.empty(), "error text: {}", result.error);
        for (const char* name : kNames) {
            FUZZ_CHECK(!flags.isSet(name), "{} set by a refused command line", name);
            FUZZ_CHECK(flags.text(name) == table.text(name), "{} changed by a refused command line", name);
        }
        return 0;
    }

    std::vector<std::string> again;
    for (const char* name : kNames) {
        const std::string& value = flags.text(name);
        if (!flags.isSet(name)) {
            FUZZ_CHECK(value == table.text(name), "{} changed without being set", name);
            continue;
        }
        if (value != "true" && value != "false")
            FUZZ_CHECK(table.text(name) != "false", "boolean {} holds {}", name, value);
        again.push_back(fmt::format("--{}={}", name, value));
    }
    FlagSet reparsed = table;
    const auto second = reparsed.parse(again);
    FUZZ_CHECK(second.outcome == FlagSet::Outcome::Ok, "the written-back switches fail: {}", second.error);
    for (const char* name : kNames) {
        FUZZ_CHECK(reparsed.isSet(name) == flags.isSet(name), "{} set differently", name);
        FUZZ_CHECK(reparsed.text(name) == flags.text(name), "{}: {} became {}", name, flags.text(name),
                   reparsed.text(name));
    }
    return 0;
}
