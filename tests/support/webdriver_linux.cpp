#include "support/webdriver_linux.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <httplib.h>

#include "content/signed.h"
#include "support/wait.h"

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

json::Value browserOptions(const fs::path& binary, const std::vector<std::string>& args) {
    json::Value list = json::Value::array();
    for (const std::string& a : args) list.push_back(a);
    json::Value o = json::Value::object();
    o["binary"] = binary.string();
    o["args"] = std::move(list);
    return o;
}

}  // namespace

json::Value webkitCapabilities(const fs::path& binary, const std::vector<std::string>& args) {
    json::Value caps;
    caps["capabilities"]["alwaysMatch"]["webkitgtk:browserOptions"] = browserOptions(binary, args);
    return caps;
}

json::Value chromeCapabilities(const fs::path& binary, const std::vector<std::string>& args) {
    json::Value caps;
    caps["capabilities"]["alwaysMatch"]["goog:chromeOptions"] = browserOptions(binary, args);
    return caps;
}

WebDriverSession::WebDriverSession(const Options& options) {
    // Another program may take the port between the probe and the driver's bind: try again.
    for (int attempt = 0; attempt < 3 && !driver_; ++attempt) {
        port_ = freePort();
        Background::Options o;
        o.args = options.driverArgs;
        o.args.push_back("--port=" + std::to_string(port_));
        o.env = options.env;
        o.workingDir = options.workingDir;
        o.output = options.log;
        driver_ = std::make_unique<Background>(options.driver, o);
        bool up = false;
        waitUntil(
            [&] {
                if (driver_->waitForExit(0ms)) return true;  // the port was taken after all
                try {
                    const json::Value status = request("GET", "/status", nullptr, 2s);
                    up = !status.is_object() || !status.contains("ready") || status["ready"].get<bool>();
                } catch (const WebDriverError&) {
                }
                return up;
            },
            30s, 100ms);
        if (!up) driver_.reset();
    }
    if (!driver_) throw WebDriverError(options.driver.string() + " did not start");

    const json::Value created = request("POST", "/session", &options.capabilities, options.startLimit);
    session_ = created.at("sessionId").get<std::string>();
    setTimeouts(options.timeouts);
}

WebDriverSession::~WebDriverSession() {
    try {
        endSession();
    } catch (const std::exception&) {
        // The browser may be gone already; what is left is stopped below.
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
                        : method == "POST" ? client.Post(path, text, "application/json; charset=utf-8")
                                           : client.Delete(path);
    if (!r) throw WebDriverError(method + " " + path + ": no answer (" + httplib::to_string(r.error()) + ")");
    auto parsed = json::parse(r->body);
    if (!parsed) throw WebDriverError(method + " " + path + ": HTTP " + std::to_string(r->status) + ": " + r->body);
    const json::Value& value = (*parsed)["value"];
    // Some drivers answer an error with 200 and the error in the value.
    const bool error = value.is_object() && value.contains("error") && value["error"].is_string();
    if (r->status != 200 || error) {
        const std::string name = error ? value["error"].get<std::string>() : "HTTP " + std::to_string(r->status);
        const std::string message =
            value.is_object() && value.contains("message") ? value["message"].get<std::string>() : r->body;
        throw WebDriverError(method + " " + path + ": " + name + ": " + message, name);
    }
    return value;
}

json::Value WebDriverSession::command(const std::string& method, const std::string& path, const json::Value* body,
                                      std::chrono::seconds limit) {
    if (session_.empty()) throw WebDriverError(method + " " + path + ": no session");
    return request(method, "/session/" + session_ + path, body, limit);
}

void WebDriverSession::setTimeouts(const json::Value& timeouts) { command("POST", "/timeouts", &timeouts); }

void WebDriverSession::navigate(const std::string& url) {
    const json::Value body{{"url", url}};
    command("POST", "/url", &body);
}

json::Value WebDriverSession::execute(std::string_view script, json::Value args) {
    json::Value body;
    body["script"] = script;
    body["args"] = std::move(args);
    return command("POST", "/execute/sync", &body);
}

json::Value WebDriverSession::executeAsync(std::string_view script, json::Value args, std::chrono::seconds limit) {
    json::Value body;
    body["script"] = script;
    body["args"] = std::move(args);
    return command("POST", "/execute/async", &body, limit);
}

std::string WebDriverSession::url() { return command("GET", "/url", nullptr).get<std::string>(); }

json::Value WebDriverSession::windowRect() { return command("GET", "/window/rect", nullptr, 30s); }

void WebDriverSession::setWindowRect(const json::Value& rect) { command("POST", "/window/rect", &rect, 30s); }

std::string WebDriverSession::findElement(std::string_view css) {
    json::Value body;
    body["using"] = "css selector";
    body["value"] = css;
    return command("POST", "/element", &body).at(kElementKey).get<std::string>();
}

void WebDriverSession::click(const std::string& element) {
    const json::Value body = json::Value::object();
    command("POST", "/element/" + element + "/click", &body);
}

void WebDriverSession::sendKeys(const std::string& element, std::string_view text) {
    json::Value body;
    body["text"] = text;
    command("POST", "/element/" + element + "/value", &body);
}

void WebDriverSession::clear(const std::string& element) {
    const json::Value body = json::Value::object();
    command("POST", "/element/" + element + "/clear", &body);
}

void WebDriverSession::performActions(const json::Value& actions) {
    const json::Value body{{"actions", actions}};
    command("POST", "/actions", &body);
    command("DELETE", "/actions", nullptr);
}

json::Value WebDriverSession::devToolsCommand(const std::string& cmd, const json::Value& params) {
    const json::Value body{{"cmd", cmd}, {"params", params}};
    return command("POST", "/goog/cdp/execute", &body);
}

void WebDriverSession::screenshot(const fs::path& png) {
    const std::string encoded = command("GET", "/screenshot", nullptr).get<std::string>();
    auto bytes = base64Decode(encoded);
    if (!bytes) throw WebDriverError("the screenshot is not base64");
    if (png.has_parent_path()) fs::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary | std::ios::trunc);
    out << *bytes;
    if (!out.flush()) throw WebDriverError("cannot write " + png.string());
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

json::Value pointerOver(const std::string& element) {
    json::Value move{{"type", "pointerMove"}, {"duration", 0}, {"x", 0}, {"y", 0}};
    move["origin"][kElementKey] = element;
    return move;
}

json::Value mouseActions(std::vector<json::Value> steps) {
    json::Value list = json::Value::array();
    for (json::Value& s : steps) list.push_back(std::move(s));
    json::Value source{{"type", "pointer"}, {"id", "mouse"}};
    source["parameters"]["pointerType"] = "mouse";
    source["actions"] = std::move(list);
    return json::Value::array({std::move(source)});
}

}  // namespace orvex::testing
