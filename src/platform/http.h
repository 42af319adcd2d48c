// The HTTP layer: one GET with a connect limit, a total or a stall limit, the library's redirect
// handling (to https only), an optional resume from an offset and a body cap. libcurl on Linux
// (http_linux.cpp), WinHTTP on Windows (http_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvex {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers{};
    // The whole exchange: connect, TLS, redirects, headers and body. 0: no overall limit (a
    // download, which the stall limit guards instead).
    std::chrono::milliseconds timeout{15000};
    std::uint64_t maxBody = 1 << 20;           // bytes of the body read at most; the rest is dropped
    std::chrono::milliseconds connectTimeout{30000};  // name lookup, connect and TLS handshake
    // An exchange that moves fewer than stallSpeed bytes a second over a whole stallTime (waiting
    // for the headers included) ends as stalled. 0 s: no such limit.
    std::chrono::seconds stallTime{0};
    std::uint32_t stallSpeed = 1024;
    // Not 0: asks for the body from this offset on ("Range: bytes=N-"); a 206 that continues
    // there goes to the sink's openAt(), a 200 (the whole body) to open() as usual.
    std::uint64_t resumeFrom = 0;
};

// Receives the body of a final 200 response. open() is called once before the first byte (also
// for an empty body), so nothing is created for any other status.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual Result<void> open() = 0;
    virtual Result<void> write(std::span<const char> bytes) = 0;
    // In place of open() for a 206 that continues the body at `offset` (the request's
    // resumeFrom). Only sinks that ask for a range need it.
    virtual Result<void> openAt(std::uint64_t offset) {
        (void)offset;
        return fail("unexpected partial content");
    }
    // The server's Retry-After of a status that is not read (a 429 or 503 mostly), as a delay
    // from now.
    virtual void retryAfter(std::chrono::seconds delay) { (void)delay; }
};

// Sends a GET without body or cookies and returns the final status after redirects. Only when
// that status is 200, or 206 to a request with resumeFrom whose Content-Range starts there, is
// the body read (at most maxBody bytes of the resource) into the sink. A redirect to anything
// but https is refused. Transport failures (no connection, TLS, time or stall limit) come back
// as the library's own message; isTransient() tells those worth another try.
// Safe to call from several threads at once.
Result<int> httpGet(const HttpRequest& request, BodySink& sink);

// True for a transport failure that another try may well not meet: no connection, a name that
// did not resolve, a dropped or reset connection, a time or stall limit. False for everything
// else (a certificate refused, a redirect refused, a sink's own error).
bool isTransient(const Error& error);

// The start of a Content-Range value ("bytes 500-999/1000" gives 500); nullopt when it is not
// one. Pure.
std::optional<std::uint64_t> contentRangeStart(std::string_view value);

// The defaults keep 128 requests in flight over HTTP/2, which is what 2000 small files need to
// fill a 100 Mbit/s line with a 50 ms round trip (one round trip per request otherwise), and stay
// under the 128 streams per connection that servers commonly allow. More connections cost a TLS
// set-up and a trust store each (about 1.5 MiB) and bought nothing measurable.
struct HttpBatchOptions {
    int connections = 2;            // kept-alive connections at most
    int streamsPerConnection = 64;  // requests in flight on one connection once it speaks HTTP/2 (else 1)
};

// Many GETs at once, each exactly like httpGet: its own time limit from the moment it is sent,
// its own body cap and sink. Requests are sent in the order they were added, as soon as a
// connection has room. A sink and its completion are called on one of the batch's threads (on
// Linux one thread drives them all; on Windows a few threads each send one request after
// another); one request's sink is never called from two threads at once.
class HttpBatch {
public:
    // The final status, or the transport or sink error, as httpGet returns it.
    using Done = std::function<void(Result<int>)>;

    explicit HttpBatch(const HttpBatchOptions& options = {});
    // Cancels what is left.
    ~HttpBatch();
    HttpBatch(const HttpBatch&) = delete;
    HttpBatch& operator=(const HttpBatch&) = delete;

    // Queues a GET; `sink` must live until `done` has been called. `done` is called exactly once
    // (with the error "cancelled" for a request that cancel() ended).
    void add(HttpRequest request, BodySink& sink, Done done);

    // Ends every request that has not ended and returns once no sink will be touched and no
    // completion called any more. Later add() calls complete at once as cancelled.
    void cancel();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvex
