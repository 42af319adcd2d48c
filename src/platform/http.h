// The HTTP layer: one GET with a total time limit, the library's redirect handling and a body
// cap. libcurl on Linux (http_linux.cpp), WinHTTP on Windows (http_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvex {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds timeout{15000};  // connect, TLS, redirects, headers and body
    std::uint64_t maxBody = 1 << 20;           // bytes of the body read at most; the rest is dropped
};

// Receives the body of a final 200 response. open() is called once before the first byte (also
// for an empty body), so nothing is created for any other status.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual Result<void> open() = 0;
    virtual Result<void> write(std::span<const char> bytes) = 0;
};

// Sends a GET without body or cookies and returns the final status after redirects. Only when
// that status is 200 is the body read (at most maxBody bytes) into the sink. Transport
// failures (no connection, TLS, time limit) come back as the library's own message.
// Safe to call from several threads at once.
Result<int> httpGet(const HttpRequest& request, BodySink& sink);

}  // namespace orvex
