// The Windows tests run under Wine and cannot host a server, so each HttpsServer is a folder of
// its own under the orvex-devserve that CTest starts on the Linux side (the "https" fixture).
// The folder's name becomes a path prefix of host(), which keeps every URL inside it.
#include "support/https_server.h"

#include <atomic>
#include <random>
#include <stdexcept>

#include "platform/http.h"
#include "base/jsondoc.h"
#include "platform/sys.h"
#include "support/stringsink.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace orvex::testing {

namespace fs = std::filesystem;

struct HttpsServer::Impl {
    fs::path root;
    std::string name;
    std::string port;
    std::string host;
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
    const fs::path shared = buildPath(ORVEX_TEST_SERVER_DIR);
    std::string port = readAll(shared / "port");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    if (port.empty())
        throw std::runtime_error("no orvex-devserve is running for the Windows tests (missing " +
                                 sys::toUtf8(shared / "port") + "); run them through ctest");
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    impl_->name = "t" + std::to_string(sys::processId()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() % 100000);
    impl_->root = shared / "www" / impl_->name;
    fs::create_directories(impl_->root);
    impl_->port = port;
    impl_->host = "localhost:" + port + "/" + impl_->name;
}

HttpsServer::~HttpsServer() {
    std::error_code ec;
    fs::remove_all(impl_->root, ec);
}

const fs::path& HttpsServer::root() const { return impl_->root; }

fs::path HttpsServer::write(std::string_view relative, std::string_view content) const {
    const fs::path p = sys::joinClean(impl_->root, relative);
    fs::create_directories(p.parent_path());
    auto out = sys::OutFile::open(p, 0644);
    if (!out || !out->write(content)) throw std::runtime_error("cannot write " + sys::toUtf8(p));
    return p;
}

const std::string& HttpsServer::host() const { return impl_->host; }

std::string HttpsServer::url(std::string_view path) const { return "https://" + impl_->host + std::string(path); }

std::vector<std::string> HttpsServer::requests() const {
    StringSink sink;
    auto status = httpGet({.url = "https://localhost:" + impl_->port + "/_test/requests"}, sink);
    if (!status || *status != 200) throw std::runtime_error("cannot read the request log of orvex-devserve");
    auto all = json::parse(sink.body);
    if (!all || !all->is_array()) throw std::runtime_error("bad request log from orvex-devserve");
    const std::string prefix = "/" + impl_->name;
    std::vector<std::string> mine;
    for (const auto& p : *all) {
        const std::string path = p.get<std::string>();
        if (path.starts_with(prefix + "/")) mine.push_back(path.substr(prefix.size()));
    }
    return mine;
}

std::vector<std::string> HttpsServer::ranges() const {
    StringSink sink;
    auto status = httpGet({.url = "https://localhost:" + impl_->port + "/_test/ranges"}, sink);
    if (!status || *status != 200) throw std::runtime_error("cannot read the request log of orvex-devserve");
    auto all = json::parse(sink.body);
    if (!all || !all->is_array()) throw std::runtime_error("bad request log from orvex-devserve");
    const std::string prefix = "/" + impl_->name + "/";
    std::vector<std::string> mine;
    for (const auto& entry : *all)
        if (entry[0].get<std::string>().starts_with(prefix)) mine.push_back(entry[1].get<std::string>());
    return mine;
}

}  // namespace orvex::testing
