#include "publish/sign.h"

namespace orvex::publish {

// The publisher's key stays on the operator's Linux machine (or offline); the Windows build of
// the tool publishes unsigned trees only.
Result<std::string> signP256Sha256(const std::filesystem::path&, std::string_view) {
    return fail("--key: signing is done with the Linux build of orvex-publish");
}

}  // namespace orvex::publish
