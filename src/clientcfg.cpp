// Stand-in while the connection file is being written.
#include "clientcfg.h"

namespace orvex {

std::string clientCfgContent(const std::string&, const std::string&) { return {}; }
Result<std::string> writeOrvexClientCfg(const std::string&, const std::string&, const std::string&) {
    return fail("the connection file is missing from this build");
}

}  // namespace orvex
