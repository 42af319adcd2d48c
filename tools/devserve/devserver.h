// A small static HTTPS file server for loopback tests and the demo (Linux only), built on
// cpp-httplib. Besides the files under its root it answers a few fixed test routes, which
// work under any path prefix (so "/t1/_test/status/404" is the same as "/_test/status/404"):
//
//   /_test/status/N            answers with status N (a short body unless N is 204 or 304)
//   /_test/redirect-loop       302 back to itself, for ever
//   /_test/redirect?to=P       302 to P under the same prefix
//   /_test/bytes/N             N bytes (Content-Length N) of a repeating pattern, streamed
//   /_test/stall-headers/MS    sends nothing for MS milliseconds, then 200 "{}"
//   /_test/stall-body/MS       200 with Content-Length 1000, sends 10 bytes, stalls MS, sends the rest
//   /_test/slow?bytes=N&chunk=C&delay_ms=D   N bytes in pieces of C, D milliseconds apart
//   /_test/echo-headers        a JSON object of the request's headers
//   /_test/cookie              sets a cookie and redirects to the sibling echo-headers route
//   /_test/requests            a JSON array of every request path seen before this one
//   /_test/ranges              a JSON array of [path, Range header ("" for none)] of every
//                              request seen before this one
//   /_test/redirect-http?port=P&to=Q   302 to http://localhost:P/Q (a downgrade to plain HTTP)
//   /_test/faulty/N?fault=F&times=K&…  N bytes of the pattern, a Range "bytes=X-" answered with
//                              206 (ranges=0: always the whole body, 200, chunked). The first K
//                              (default 1) requests for the same address meet fault F:
//                                cut      half of what it would send, then the connection closes
//                                stall    half, then nothing for stall_ms (default 60000)
//                                trickle  all of it at rate bytes a second (default 2048)
//                                503      503 with "Retry-After: after" (default 1)
//
// A waiting route ends early when the server stops, so stopping never waits for a stall.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/error.h"

namespace orvex::devserve {

struct Options {
    std::filesystem::path root;      // served at "/"; empty: test routes only
    std::filesystem::path certFile;  // PEM server certificate (for "localhost")
    std::filesystem::path keyFile;   // its PEM private key
    int port = 0;                    // 0: any free port
    std::string bindAddress = "127.0.0.1";
};

class DevServer {
public:
    // Binds and starts serving on a background thread; returns once connections are accepted.
    static Result<std::unique_ptr<DevServer>> start(const Options& options);

    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    int port() const { return port_; }
    // Stops accepting, ends waiting routes and joins the server thread. Idempotent.
    void stop();
    // Every request path seen so far, in arrival order.
    std::vector<std::string> requests() const;
    // The Range header of every request so far ("" for none), with its path, in arrival order.
    std::vector<std::pair<std::string, std::string>> ranges() const;
    // The underlying server, for routes of a test's own (register before the first request).
    httplib::Server& raw() { return *server_; }
    // Sleeps for `d` unless the server stops first; false when it stopped.
    bool waitFor(std::chrono::milliseconds d);

private:
    DevServer() = default;
    void addTestRoutes();
    void faulty(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;            // signalled by stop()
    bool stopping_ = false;                      // guarded by mutex_
    std::vector<std::string> requests_;          // guarded by mutex_
    std::vector<std::pair<std::string, std::string>> ranges_;  // guarded by mutex_: path, Range
    std::map<std::string, int> faultsMet_;       // guarded by mutex_: per faulty address
};

}  // namespace orvex::devserve
