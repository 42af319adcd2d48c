// Version texts: reading never yields a negative member, a triple written back as "M.m.p" reads
// as itself, and "newer" is a strict weak order that agrees with comparing the triples.
// Three texts come from one input cut at NUL bytes.
#include <tuple>

#include "fuzz_support.h"
#include "update/selfupdate.h"

using namespace orvex;

namespace {

auto triple(const Semver& v) { return std::tuple(v.Major, v.Minor, v.Patch); }

bool equivalent(std::string_view a, std::string_view b) { return !semverNewer(a, b) && !semverNewer(b, a); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto texts = fuzz::split(fuzz::asText(data, size), '\0', 3);
    while (texts.size() < 3) texts.push_back({});
    const std::string_view a = texts[0], b = texts[1], c = texts[2];

    for (std::string_view t : {a, b, c}) {
        const Semver v = parseSemver(t);
        FUZZ_CHECK(v.Major >= 0 && v.Minor >= 0 && v.Patch >= 0, "{} read as {}.{}.{}", t, v.Major, v.Minor, v.Patch);
        const std::string written = fmt::format("{}.{}.{}", v.Major, v.Minor, v.Patch);
        FUZZ_CHECK(parseSemver(written) == v, "{} written as {} reads differently", t, written);
        FUZZ_CHECK(!semverNewer(t, t), "{} newer than itself", t);
    }
    FUZZ_CHECK(semverNewer(a, b) == (triple(parseSemver(a)) > triple(parseSemver(b))), "{} vs {}", a, b);
    FUZZ_CHECK(!(semverNewer(a, b) && semverNewer(b, a)), "{} and {} each newer than the other", a, b);
    if (semverNewer(a, b) && semverNewer(b, c)) FUZZ_CHECK(semverNewer(a, c), "{} > {} > {} but not {} > {}", a, b, c, a, c);
    if (equivalent(a, b) && equivalent(b, c)) FUZZ_CHECK(equivalent(a, c), "{} ~ {} ~ {} but not {} ~ {}", a, b, c, a, c);
    return 0;
}
