#include "pageserver.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/tempdir.h"
#include "support/webdriver_linux.h"

namespace orvex::pagetest {

namespace {

std::string env(const char* name, const std::string& otherwise = "") {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : otherwise;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// A script element whose text nothing can close early.
std::string inlineScript(const std::string& source) {
    static const std::regex closing("</(script)", std::regex::icase);
    return "<script>" + std::regex_replace(source, closing, "<\\/$1") + "</script>";
}

std::string contentType(const fs::path& file) {
    static const std::map<std::string, std::string> types{
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"}, {".png", "image/png"}, {".svg", "image/svg+xml"}};
    const auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// ---- PageServer -------------------------------------------------------------------------------

struct PageServer::Impl {
    fs::path dir;
    std::string bridge;  // fake-bridge.js
    httplib::Server http;
    std::thread thread;
    mutable std::mutex m;
    std::map<std::string, std::string> configs;  // by id, as JSON text
    int nextId = 1;
    std::vector<Request> requests;

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;  // already percent-decoded
        if (path == "/") path = "/index.html";
        std::error_code ec;
        const fs::path file = fs::weakly_canonical(dir / fs::path(path).relative_path(), ec);
        const auto [end, _] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
        const bool inside = !ec && end == dir.end();
        if (!inside || !fs::is_regular_file(file)) {
            record(path, 404);
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        record(path, 200);
        std::string body = testing::readAll(file);
        if (path == "/index.html") {
            std::string config = "{}";
            {
                std::lock_guard lock(m);
                const auto it = configs.find(req.get_param_value("fake"));
                if (it != configs.end()) config = it->second;
            }
            const std::string inject = inlineScript("window.__orvexFakeConfig = " + replaceAll(config, "<", "\\u003c") +
                                                    ";") +
                                       inlineScript(bridge);
            static const std::regex head("<head[^>]*>", std::regex::icase);
            std::smatch at;
            if (!std::regex_search(body, at, head)) {
                res.status = 500;
                res.set_content("index.html has no head", "text/plain");
                return;
            }
            body.insert(static_cast<size_t>(at.position(0) + at.length(0)), inject);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, contentType(file));
    }

    void record(const std::string& path, int status) {
        std::lock_guard lock(m);
        requests.push_back({path, status});
    }
};

PageServer::PageServer(fs::path pageDir, const fs::path& fakeBridge) : impl_(std::make_unique<Impl>()) {
    impl_->dir = fs::canonical(pageDir);
    if (!fs::is_regular_file(impl_->dir / "index.html"))
        throw std::runtime_error("the page folder " + impl_->dir.string() + " holds no index.html");
    impl_->bridge = testing::readAll(fakeBridge);
    if (impl_->bridge.empty()) throw std::runtime_error("cannot read " + fakeBridge.string());
    impl_->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); });
    // Anything but GET is no request of the page's.
    const auto refuse = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->record(req.path, 404);
        res.status = 404;
        res.set_content("not found", "text/plain");
    };
    impl_->http.Post(".*", refuse);
    impl_->http.Put(".*", refuse);
    impl_->http.Delete(".*", refuse);
    const int port = impl_->http.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the page server cannot listen on loopback");
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    // The socket listens from the bind on: a request that comes before the loop runs waits.
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
}

PageServer::~PageServer() {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PageServer::urlFor(const Value& config) {
    std::lock_guard lock(impl_->m);
    const std::string id = std::to_string(impl_->nextId++);
    impl_->configs[id] = config.dump();
    return origin_ + "/?fake=" + id;
}

std::vector<PageServer::Request> PageServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->requests;
}

// ---- engines ----------------------------------------------------------------------------------

Engine engineFromEnvironment(const fs::path& scratch) {
    return engineNamed(env("ORVEX_PAGE_ENGINE", "chromium"), scratch);
}

Engine engineNamed(const std::string& name, const fs::path& scratch) {
    Engine e;
    e.name = name;
    if (name == "chromium") {
        e.driver = env("ORVEX_CHROMEDRIVER", "/usr/bin/chromedriver");
        e.capabilities = testing::chromeCapabilities(env("ORVEX_CHROMIUM", "/usr/bin/chromium"),
                                                     {"--headless=new", "--no-sandbox", "--disable-gpu",
                                                      "--no-first-run", "--disable-background-networking",
                                                      "--disable-component-update", "--disable-sync",
                                                      "--window-size=1100,720",
                                                      "--user-data-dir=" + (scratch / "profile").string()});
        return e;
    }
    if (name == "webkitgtk") {
        // The browser program must allow automation; Debian's libwebkit2gtk-4.1-0 ships
        // MiniBrowser, which does with --automation.
        e.needsDisplay = true;
        e.driver = env("ORVEX_WEBKITWEBDRIVER", "/usr/bin/WebKitWebDriver");
        e.driverArgs = {"--host=127.0.0.1"};
        fs::path browser = env("ORVEX_WEBKIT_BROWSER");
        std::vector<std::string> args;
        if (browser.empty()) {
            for (const char* p : {"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                                  "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                                  "/usr/libexec/webkit2gtk-4.1/MiniBrowser"}) {
                browser = p;
                if (fs::exists(browser)) break;
            }
            args = {"--automation"};
        } else {
            std::istringstream words(env("ORVEX_WEBKIT_BROWSER_ARGS"));
            for (std::string w; words >> w;) args.push_back(w);
        }
        e.capabilities = testing::webkitCapabilities(browser, args);
        return e;
    }
    throw std::invalid_argument("unknown page test engine '" + name + "' (known: chromium, webkitgtk)");
}

}  // namespace orvex::pagetest
