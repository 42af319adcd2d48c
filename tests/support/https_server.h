// A loopback HTTPS server for tests: serves the files of its own folder, plus the fixed test
// routes of tools/devserver.h (status codes, redirect loop, big, stalled and slow bodies, bodies
// that are cut, stall, trickle or answer 503 on their first requests, header echo, request log), with the test authority's "localhost" certificate.
//
//   HttpsServer server;                                   // empty folder, ready to serve
//   server.write("client/dev/manifest.json", R"({...})"); // or publish a tree into root()
//   ContentService service{server.host()};                // "localhost:PORT" (+ a prefix)
//   httpGet({server.url("/_test/status/404")}, sink);
//
// On Linux the server runs in the test process (one per object). The Windows tests under Wine
// cannot host one, so there each object gets its own folder under the shared orvex-devserve
// that CTest starts on the Linux side, and host() carries that folder as a path prefix; the
// same test code runs on both. Routes of a test's own (raw()) exist on Linux only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <httplib.h>
#endif

namespace orvex::testing {

class HttpsServer {
public:
    // Starts serving an empty folder; throws std::runtime_error when it cannot.
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // The folder served at host(); everything in it is removed with the server.
    const std::filesystem::path& root() const;
    // Writes a file under root() (creating its folders) and returns its path.
    std::filesystem::path write(std::string_view relative, std::string_view content) const;

    // "localhost:PORT", or "localhost:PORT/PREFIX" on Windows: the content host to use.
    const std::string& host() const;
    // "https://" + host() + path; `path` begins with "/".
    std::string url(std::string_view path) const;
    // The paths requested from this server so far (relative to host(), "/client/dev/manifest.json").
    std::vector<std::string> requests() const;
    // The Range header of each request so far ("" for none), in the order of requests().
    std::vector<std::string> ranges() const;

#ifndef _WIN32
    // The underlying server, for routes of a test's own; add them before the first request.
    httplib::Server& raw();
    // Sleeps for `d` unless the server is being stopped; false when it is. For stalling routes.
    bool waitFor(std::chrono::milliseconds d);
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::testing
