#include "support/contenthost.h"

#include <string>
#include <string_view>

#include "buildinfo.h"

namespace orvex::testing {

int contentHostPort() {
    const std::string_view host = buildinfo::contentHost;
    return std::stoi(std::string(host.substr(host.rfind(':') + 1)));
}

Result<std::unique_ptr<devserve::DevServer>> startContentHost(const std::filesystem::path& root) {
    devserve::Options o;
    o.root = root;
    std::filesystem::create_directories(root);
    o.certFile = std::filesystem::path(ORVEX_TEST_PKI_DIR) / "server.pem";
    o.keyFile = std::filesystem::path(ORVEX_TEST_PKI_DIR) / "server.key";
    o.port = contentHostPort();
    auto server = devserve::DevServer::start(o);
    if (!server)
        return failf("{}\nThese tests serve the build-time content host {} on loopback and need its port.",
                     server.error().message(), buildinfo::contentHost);
    return server;
}

}  // namespace orvex::testing
