#include "support/https_server.h"

#include <stdexcept>

#include "devserve/devserver.h"
#include "support/tempdir.h"

namespace orvex::testing {

struct HttpsServer::Impl {
    TempDir dir;
    std::unique_ptr<devserve::DevServer> server;
    std::string host;
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
    const std::filesystem::path pki = ORVEX_TEST_PKI_DIR;
    auto started = devserve::DevServer::start(
        {.root = impl_->dir.path(), .certFile = pki / "server.pem", .keyFile = pki / "server.key"});
    if (!started) throw std::runtime_error(started.error().message());
    impl_->server = std::move(*started);
    impl_->host = "localhost:" + std::to_string(impl_->server->port());
}

HttpsServer::~HttpsServer() { impl_->server->stop(); }

const std::filesystem::path& HttpsServer::root() const { return impl_->dir.path(); }

std::filesystem::path HttpsServer::write(std::string_view relative, std::string_view content) const {
    return impl_->dir.write(relative, content);
}

const std::string& HttpsServer::host() const { return impl_->host; }

std::string HttpsServer::url(std::string_view path) const { return "https://" + impl_->host + std::string(path); }

std::vector<std::string> HttpsServer::requests() const { return impl_->server->requests(); }

std::vector<std::string> HttpsServer::ranges() const {
    std::vector<std::string> out;
    for (auto& [path, range] : impl_->server->ranges()) out.push_back(range);
    return out;
}

httplib::Server& HttpsServer::raw() { return impl_->server->raw(); }

bool HttpsServer::waitFor(std::chrono::milliseconds d) { return impl_->server->waitFor(d); }

}  // namespace orvex::testing
