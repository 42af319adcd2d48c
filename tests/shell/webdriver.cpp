#include "webdriver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace orvex::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A loopback port nobody listens on right now.
int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    if (port == 0) throw WebDriverError("no free loopback port");
    return port;
}

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

WebDriverSession::WebDriverSession(const Options& options) {
    // Another program may take the port between the probe and the driver's bind: try again.
    for (int attempt = 0; attempt < 3 && !driver_; ++attempt) {
        port_ = freePort();
        Background::Options o;
        o.args = {"--port=" + std::to_string(port_), "--host=127.0.0.1"};
        o.env = options.env;
        o.workingDir = options.workingDir;
        o.output = options.log;
        driver_ = std::make_unique<Background>(ORVEX_WEBDRIVER_EXE, o);
        bool up = false;
        waitUntil(
            [&] {
                if (driver_->waitForExit(0ms)) return true;  // the port was taken after all
                try {
                    request("GET", "/status", nullptr, 2s);
                    up = true;
                } catch (const WebDriverError&) {
                }
                return up;
            },
            30s, 100ms);
        if (!up) driver_.reset();
    }
    if (!driver_) throw WebDriverError("WebKitWebDriver did not start");

    json::Value args = json::Value::array();
    for (const std::string& a : options.args) args.push_back(a);
    json::Value browser = json::Value::object();
    browser["binary"] = options.binary.string();
    browser["args"] = args;
    json::Value caps;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = browser;
    const json::Value created = request("POST", "/session", &caps, options.startLimit);
    session_ = created.at("sessionId").get<std::string>();
    json::Value timeouts;
    timeouts["script"] = 120000;
    request("POST", "/session/" + session_ + "/timeouts", &timeouts);
}

WebDriverSession::~WebDriverSession() {
    try {
        endSession();
    } catch (const std::exception&) {
        // The program may be gone already; what is left is stopped below.
    }
    driver_.reset();
}

json::Value WebDriverSession::request(const std::string& method, const std::string& path, const json::Value* body,
                                      std::chrono::seconds limit) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(static_cast<time_t>(limit.count()), 0);
    client.set_write_timeout(10, 0);
    const std::string text = body ? json::write(*body, 0) : std::string();
    httplib::Result r = method == "GET"    ? client.Get(path)
                        : method == "POST" ? client.Post(path, text, "application/json")
                                           : client.Delete(path);
    if (!r) throw WebDriverError(method + " " + path + ": no answer (" + httplib::to_string(r.error()) + ")");
    auto parsed = json::parse(r->body);
    if (!parsed) throw WebDriverError(method + " " + path + ": not JSON: " + r->body);
    const json::Value& value = (*parsed)["value"];
    if (r->status != 200) {
        const std::string error = value.is_object() && value.contains("error") ? value["error"].get<std::string>() : "";
        const std::string message =
            value.is_object() && value.contains("message") ? value["message"].get<std::string>() : r->body;
        throw WebDriverError(method + " " + path + ": " + error + ": " + message);
    }
    return value;
}

json::Value WebDriverSession::execute(std::string_view script, json::Value args) {
    json::Value body;
    body["script"] = script;
    body["args"] = std::move(args);
    return request("POST", "/session/" + session_ + "/execute/sync", &body);
}

json::Value WebDriverSession::executeAsync(std::string_view script, json::Value args) {
    json::Value body;
    body["script"] = script;
    body["args"] = std::move(args);
    return request("POST", "/session/" + session_ + "/execute/async", &body, 180s);
}

std::string WebDriverSession::url() { return request("GET", "/session/" + session_ + "/url", nullptr).get<std::string>(); }

void WebDriverSession::setWindowRect(const json::Value& rect) {
    request("POST", "/session/" + session_ + "/window/rect", &rect, 30s);
}

std::string WebDriverSession::findElement(std::string_view css) {
    json::Value body;
    body["using"] = "css selector";
    body["value"] = css;
    return request("POST", "/session/" + session_ + "/element", &body).at(kElementKey).get<std::string>();
}

void WebDriverSession::click(const std::string& element) {
    const json::Value body = json::Value::object();
    request("POST", "/session/" + session_ + "/element/" + element + "/click", &body);
}

void WebDriverSession::sendKeys(const std::string& element, std::string_view text) {
    json::Value body;
    body["text"] = text;
    request("POST", "/session/" + session_ + "/element/" + element + "/value", &body);
}

void WebDriverSession::endSession() {
    if (session_.empty()) return;
    const std::string id = std::exchange(session_, "");
    request("DELETE", "/session/" + id, nullptr, 60s);
}

std::vector<pid_t> WebDriverSession::processesRunning(const fs::path& executable) const {
    std::vector<pid_t> out;
    for (pid_t p : descendantsOf(driver_->pid())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == executable) out.push_back(p);
    }
    return out;
}

std::vector<pid_t> WebDriverSession::processesNamed(std::string_view name) const {
    std::vector<pid_t> out;
    for (pid_t p : descendantsOf(driver_->pid())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == name) out.push_back(p);
    }
    return out;
}

bool WebDriverSession::waitForPage(std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
            try {
                return execute("return document.readyState === 'complete' && typeof window.orvex === 'object'")
                    .get<bool>();
            } catch (const WebDriverError&) {
                return false;
            }
        },
        limit, std::chrono::milliseconds(100));
}

}  // namespace orvex::testing
