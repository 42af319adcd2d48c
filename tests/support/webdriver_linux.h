// A W3C WebDriver client: a driver program (WebKitWebDriver, chromedriver) on a free loopback
// port, one session with the capabilities the caller gives, and the commands the tests use:
// navigation, scripts, elements, input actions, the window's rectangle, screenshots. Every
// request has a time limit, because a driver whose browser failed to start answers nothing at
// all; the driver and everything it started end with the object, by pid.
//
//   WebDriverSession::Options o;
//   o.driver = "/usr/bin/chromedriver";
//   o.capabilities = chromeCapabilities("/usr/bin/chromium", {"--headless=new"});
//   WebDriverSession wd(o);
//   wd.navigate("http://127.0.0.1:8080/");
//   wd.click(wd.findElement("#btn-play"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsondoc.h"
#include "support/background_linux.h"

namespace orvex::testing {

// A failed request: the driver's error name and message, or why there was no answer.
struct WebDriverError : std::runtime_error {
    WebDriverError(const std::string& what, std::string error = "") : std::runtime_error(what), error(std::move(error)) {}
    std::string error;  // the protocol's error code ("no such element"), empty without an answer
};

// The key under which the protocol passes an element reference.
inline constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Capabilities that make WebKitWebDriver start `binary` (a WebKitGTK program that allows
// automation) with `args`, and chromedriver start Chromium.
json::Value webkitCapabilities(const std::filesystem::path& binary, const std::vector<std::string>& args);
json::Value chromeCapabilities(const std::filesystem::path& binary, const std::vector<std::string>& args);

class WebDriverSession {
public:
    struct Options {
        std::filesystem::path driver;          // the driver program
        std::vector<std::string> driverArgs;   // before --port=N, which is added
        json::Value capabilities;              // the new session's {"capabilities": …}
        Environment env;                       // for the driver, and so for the browser
        std::filesystem::path workingDir;
        std::filesystem::path log;             // the driver's (and the browser's) output
        std::chrono::seconds startLimit{120};  // for the session to open
        json::Value timeouts = json::Value{{"script", 120000}};
    };

    // Starts the driver and opens the session; throws WebDriverError when either fails in time.
    explicit WebDriverSession(const Options& options);
    // Ends the session (the browser's window closes) and stops the driver and what it started.
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    void setTimeouts(const json::Value& timeouts);
    void navigate(const std::string& url);
    std::string url();
    // The script's return value; it sees `args` as its arguments. executeAsync's script ends by
    // calling its last argument; `limit` bounds the request (the session's script time-out the
    // script).
    json::Value execute(std::string_view script, json::Value args = json::Value::array());
    json::Value executeAsync(std::string_view script, json::Value args = json::Value::array(),
                             std::chrono::seconds limit = std::chrono::seconds(180));
    json::Value windowRect();
    void setWindowRect(const json::Value& rect);
    // The reference of the first element that matches the CSS selector.
    std::string findElement(std::string_view css);
    void click(const std::string& element);
    // Types `text` into the element as keystrokes, after what it already holds.
    void sendKeys(const std::string& element, std::string_view text);
    void clear(const std::string& element);
    // Performs the action sequences, then releases whatever they left pressed.
    void performActions(const json::Value& actions);
    // A command of the Chrome DevTools protocol, through chromedriver's own endpoint; its result.
    json::Value devToolsCommand(const std::string& cmd, const json::Value& params = json::Value::object());
    // The viewport as PNG, written to `png` (its folder made as needed).
    void screenshot(const std::filesystem::path& png);
    // Ends the session: the driver asks the browser to close its window.
    void endSession();
    // True once the page has loaded and the launcher's bridge (window.orvex) is in it, within
    // `limit`; false when the limit passed first.
    bool waitForPage(std::chrono::milliseconds limit);

    // Processes the driver started (and what they started), by executable path or file name.
    std::vector<pid_t> processesRunning(const std::filesystem::path& executable) const;
    std::vector<pid_t> processesNamed(std::string_view name) const;

private:
    json::Value request(const std::string& method, const std::string& path, const json::Value* body,
                        std::chrono::seconds limit = std::chrono::seconds(120));
    json::Value command(const std::string& method, const std::string& path, const json::Value* body,
                        std::chrono::seconds limit = std::chrono::seconds(120));

    std::unique_ptr<Background> driver_;
    int port_ = 0;
    std::string session_;
};

// W3C pointer actions: a mouse that moves to the centre of an element, then the given steps
// ({"type": "pointerDown", "button": 0}, …).
json::Value pointerOver(const std::string& element);
json::Value mouseActions(std::vector<json::Value> steps);

}  // namespace orvex::testing
