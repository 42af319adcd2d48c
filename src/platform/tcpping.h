// The round trip of a TCP connect: how long a server takes to accept a connection on its port,
// as seen from this machine. Only the handshake is timed (the name is resolved first), and the
// connection is closed at once without a byte sent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::sys {

// "host:port" or "[v6 address]:port" split in two; nullopt when no port between 1 and 65535 is
// given, since without one there is nothing to connect to.
struct HostPort {
    std::string host;
    std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view address);

// Whether the host is a loopback address written as such ("localhost", 127.x.x.x, ::1), known
// without asking a resolver.
bool isLoopbackHost(std::string_view host);

// Milliseconds (at least 1) from the connect's start to its acceptance; nullopt when the address
// has no port, cannot be resolved, refuses, or does not answer within `limit`. `cancelled` is
// asked every few tens of milliseconds while the connect is pending and ends the wait early.
std::optional<int> tcpConnectMillis(std::string_view address, std::chrono::milliseconds limit,
                                    const std::function<bool()>& cancelled);

}  // namespace orvex::sys
