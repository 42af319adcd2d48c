#include "devserve/devserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvex::devserve {

namespace {

std::uint64_t toNumber(const std::string& s, std::uint64_t fallback) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return fallback;
    return std::strtoull(s.c_str(), nullptr, 10);
}

std::uint64_t param(const httplib::Request& req, const char* name, std::uint64_t fallback) {
    return req.has_param(name) ? toNumber(req.get_param_value(name), fallback) : fallback;
}

// A repeating, recognisable pattern, so a truncated or shifted body shows.
void fillPattern(std::string& out, size_t offset, size_t length) {
    static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    out.resize(length);
    for (size_t i = 0; i < length; ++i) out[i] = alphabet[(offset + i) % alphabet.size()];
}

// httplib's default socket options add SO_REUSEPORT, which lets a second server bind a port
// that one already listens on and then takes a share of its connections: two test runs on one
// fixed port would answer each other's requests. SO_REUSEADDR alone still allows a quick
// restart while old connections linger.
void reuseAddressOnly(int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Whether another socket already listens on address:port (IPv4).
bool portBusy(const std::string& address, int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return false;
    reuseAddressOnly(sock);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool busy = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
                      bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(sock);
    return busy;
}

}  // namespace

Result<std::unique_ptr<DevServer>> DevServer::start(const Options& options) {
    std::unique_ptr<DevServer> s(new DevServer());
    s->server_ = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    if (!s->server_->is_valid())
        return failf("devserve: cannot use the certificate {} with key {}", options.certFile.string(),
                     options.keyFile.string());
    if (!options.root.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(options.root, ec))
            return failf("devserve: {} is not a folder", options.root.string());
        s->server_->set_mount_point("/", options.root.string());
    }
    s->server_->set_pre_routing_handler([raw = s.get()](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(raw->mutex_);
        raw->requests_.push_back(req.path);
        raw->ranges_.emplace_back(req.path, req.get_header_value("Range"));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s->addTestRoutes();
    s->server_->set_socket_options(reuseAddressOnly);

    if (options.port == 0) {
        s->port_ = s->server_->bind_to_any_port(options.bindAddress);
        if (s->port_ <= 0) return failf("devserve: cannot listen on {}", options.bindAddress);
    } else {
        if (!s->server_->bind_to_port(options.bindAddress, options.port)) {
            if (portBusy(options.bindAddress, options.port))
                return failf("devserve: port {} is busy: another program (another test run?) listens on {}:{}",
                             options.port, options.bindAddress, options.port);
            return failf("devserve: cannot listen on {}:{}", options.bindAddress, options.port);
        }
        s->port_ = options.port;
    }
    // The socket is bound and listening, so connections queue from here on even before the
    // thread accepts them.
    s->thread_ = std::thread([raw = s.get()] { raw->server_->listen_after_bind(); });
    // httplib ignores a stop() that comes before its accept loop runs, and the loop would then
    // never end: hand the server out only once it is running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s->server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return s;
}

DevServer::~DevServer() { stop(); }

void DevServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> DevServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::pair<std::string, std::string>> DevServer::ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
}

bool DevServer::waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !stopped_.wait_for(lock, d, [this] { return stopping_; });
}

void DevServer::faulty(const httplib::Request& req, httplib::Response& res) {
    const size_t total = toNumber(req.matches[1], 0);
    const std::string fault = req.get_param_value("fault");
    bool faultHere = false;
    {
        std::lock_guard lock(mutex_);
        faultHere = faultsMet_[req.target]++ < static_cast<int>(param(req, "times", 1));
    }
    if (faultHere && fault == "503") {
        res.status = 503;
        res.set_header("Retry-After", std::to_string(param(req, "after", 1)));
        res.set_content("busy\n", "text/plain");
        return;
    }
    struct Plan {
        std::string fault;
        size_t cutAt = 0;  // the offset at which a cut or a stall comes
        std::chrono::milliseconds stall{60000};
        size_t rate = 2048;
    };
    auto plan = std::make_shared<Plan>();
    if (faultHere) plan->fault = fault;
    plan->stall = std::chrono::milliseconds(param(req, "stall_ms", 60000));
    plan->rate = std::max<size_t>(1, param(req, "rate", 2048));
    const bool ranges = param(req, "ranges", 1) != 0;
    size_t from = 0;
    if (ranges && req.ranges.size() == 1 && req.ranges[0].first >= 0) from = static_cast<size_t>(req.ranges[0].first);
    plan->cutAt = from + (total > from ? (total - from) / 2 : 0);
    // The piece to send at `offset`, or false once the connection is to end.
    auto provide = [this, plan, total](size_t offset, httplib::DataSink& sink) {
        if ((plan->fault == "cut" || plan->fault == "stall") && offset >= plan->cutAt && plan->cutAt < total) {
            if (plan->fault == "cut") return false;
            if (!waitFor(plan->stall)) return false;
            plan->fault.clear();
        }
        size_t length = std::min<size_t>(total - offset, 16 * 1024);
        if (plan->fault == "cut" || plan->fault == "stall") length = std::min(length, plan->cutAt - offset);
        if (plan->fault == "trickle") {
            length = std::min(length, std::max<size_t>(1, plan->rate / 10));
            if (offset > 0 && !waitFor(std::chrono::milliseconds(100))) return false;
        }
        std::string piece;
        fillPattern(piece, offset, length);
        return sink.write(piece.data(), piece.size());
    };
    if (ranges) {
        res.set_content_provider(total, "application/octet-stream",
                                 [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink); });
        return;
    }
    // Chunked: httplib applies no range to it, so the answer is the whole body.
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [provide, total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
            sink.done();
            return true;
        }
        return provide(offset, sink);
    });
}

void DevServer::addTestRoutes() {
    auto& s = *server_;
    s.Get(R"(.*/_test/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = static_cast<int>(toNumber(req.matches[1], 500));
        if (res.status != 204 && res.status != 304) res.set_content("status " + std::to_string(res.status) + "\n", "text/plain");
    });
    s.Get(R"(.*/_test/redirect-loop)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.path, 302);
    });
    s.Get(R"((.*)/_test/redirect)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.matches[1].str() + req.get_param_value("to"), 302);
    });
    s.Get(R"(.*/_test/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const size_t total = toNumber(req.matches[1], 0);
        res.set_content_provider(total, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece;
            fillPattern(piece, offset, std::min<size_t>(length, 64 * 1024));
            return sink.write(piece.data(), piece.size());
        });
    });
    s.Get(R"(.*/_test/stall-headers/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        waitFor(std::chrono::milliseconds(toNumber(req.matches[1], 0)));
        res.set_content("{}", "application/json");
    });
    s.Get(R"(.*/_test/stall-body/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        const auto stall = std::chrono::milliseconds(toNumber(req.matches[1], 0));
        res.set_content_provider(1000, "application/octet-stream",
                                 [this, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string piece;
                                     if (offset == 0) {
                                         fillPattern(piece, 0, 10);
                                         return sink.write(piece.data(), piece.size());
                                     }
                                     if (!waitFor(stall)) return false;
                                     fillPattern(piece, offset, length);
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    s.Get(R"(.*/_test/slow)", [this](const httplib::Request& req, httplib::Response& res) {
        const size_t total = param(req, "bytes", 1000);
        const size_t chunk = std::max<size_t>(1, param(req, "chunk", 100));
        const auto delay = std::chrono::milliseconds(param(req, "delay_ms", 10));
        res.set_content_provider(total, "application/octet-stream",
                                 [this, chunk, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset > 0 && !waitFor(delay)) return false;
                                     std::string piece;
                                     fillPattern(piece, offset, std::min(length, chunk));
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    s.Get(R"(.*/_test/ranges)", [this](const httplib::Request&, httplib::Response& res) {
        auto seen = ranges();
        std::erase_if(seen, [](const auto& r) { return r.first.ends_with("/_test/ranges"); });
        res.set_content(nlohmann::json(seen).dump(), "application/json");
    });
    s.Get(R"(.*/_test/redirect-http)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect("http://localhost:" + req.get_param_value("port") + "/" + req.get_param_value("to"), 302);
    });
    s.Get(R"(.*/_test/faulty/(\d+))", [this](const httplib::Request& req, httplib::Response& res) { faulty(req, res); });
    s.Get(R"(.*/_test/echo-headers)", [](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [name, value] : req.headers) out[name] = value;
        res.set_content(out.dump(), "application/json");
    });
    s.Get(R"((.*)/_test/cookie)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Set-Cookie", "orvex=1; Path=/");
        res.set_redirect(req.matches[1].str() + "/_test/echo-headers", 302);
    });
    s.Get(R"(.*/_test/requests)", [this](const httplib::Request&, httplib::Response& res) {
        auto seen = requests();
        std::erase_if(seen, [](const std::string& p) { return p.ends_with("/_test/requests"); });
        res.set_content(nlohmann::json(seen).dump(), "application/json");
    });
}

}  // namespace orvex::devserve
