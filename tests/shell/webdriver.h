// A WebDriver session with a WebKitGTK program: WebKitWebDriver on a free loopback port starts
// the program (which must allow automation) and drives its page over the W3C protocol. Every
// request has a time limit; the driver and everything it started end with the object, by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsondoc.h"
#include "harness.h"

namespace orvex::testing {

// A failed request: the driver's error name and message, or why there was no answer.
struct WebDriverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class WebDriverSession {
public:
    struct Options {
        std::filesystem::path binary;   // the program the driver starts
        std::vector<std::string> args;  // its arguments
        Environment env;                // for the driver, and so for the program
        std::filesystem::path workingDir;
        std::filesystem::path log;      // the driver's (and the program's) output
        std::chrono::seconds startLimit{120};
    };

    // Starts the driver and opens the session; throws WebDriverError when either fails in time.
    explicit WebDriverSession(const Options& options);
    // Ends the session (the program's window closes) and stops the driver and what it started.
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // The script's return value. executeAsync's script ends by calling its last argument.
    json::Value execute(std::string_view script, json::Value args = json::Value::array());
    json::Value executeAsync(std::string_view script, json::Value args = json::Value::array());
    std::string url();
    void setWindowRect(const json::Value& rect);
    // The reference of the first element that matches the CSS selector.
    std::string findElement(std::string_view css);
    void click(const std::string& element);
    // Types `text` into the element as keystrokes, after what it already holds.
    void sendKeys(const std::string& element, std::string_view text);
    // Ends the session: the driver asks the program to close its window.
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

    std::unique_ptr<Background> driver_;
    int port_ = 0;
    std::string session_;
};

}  // namespace orvex::testing
