// The page as the page tests and the browser benchmark load it: the staged page served on
// loopback with the fake bridge in its head, and the engines (a WebDriver program and the
// capabilities that make it start a browser).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/jsondoc.h"

namespace orvex::pagetest {

using json::Value;
namespace fs = std::filesystem;

// Serves the page folder on loopback: index.html at "/", the bridge added to the document's head
// before the page's own script; here the fake bridge, preceded by the test's scripted
// configuration, which travels in the document address (?fake=N) so that every load has its own.
class PageServer {
public:
    // `fakeBridge`: the fake bridge's script (tests/page/fake-bridge.js).
    PageServer(fs::path pageDir, const fs::path& fakeBridge);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    const std::string& origin() const { return origin_; }
    // Registers a scripted bridge configuration; returns the document address that loads it.
    std::string urlFor(const Value& config);

    struct Request {
        std::string path;
        int status = 0;
    };
    std::vector<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string origin_;
};

// One engine: its WebDriver program and the capabilities that make it start a browser.
struct Engine {
    std::string name;  // chromium or webkitgtk
    bool needsDisplay = false;
    fs::path driver;
    std::vector<std::string> driverArgs;
    Value capabilities;
};
// The engine by name (chromium, webkitgtk); `scratch` holds its profile. The programs are Debian's
// unless ORVEX_CHROMEDRIVER, ORVEX_CHROMIUM, ORVEX_WEBKITWEBDRIVER or ORVEX_WEBKIT_BROWSER (with
// ORVEX_WEBKIT_BROWSER_ARGS, separated by blanks) name others.
Engine engineNamed(const std::string& name, const fs::path& scratch);
// The engine ORVEX_PAGE_ENGINE names (chromium by default).
Engine engineFromEnvironment(const fs::path& scratch);

}  // namespace orvex::pagetest
