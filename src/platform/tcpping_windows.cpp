#include "platform/tcpping.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "base/scopedhandle.h"

namespace orvex::sys {

namespace {

struct SocketTraits {
    using type = SOCKET;
    static SOCKET invalid() { return INVALID_SOCKET; }
    static void close(SOCKET s) { ::closesocket(s); }
};
using ScopedSocket = ScopedHandle<SocketTraits>;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{40};

// Winsock is started once per process, on first use, and left running until the process ends.
bool winsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

std::optional<int> connectOnce(const addrinfo& ai, Clock::time_point deadline, const std::function<bool()>& cancelled) {
    const ScopedSocket socket(::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol));
    if (!socket) return std::nullopt;
    const SOCKET s = socket.get();
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return std::nullopt;
    const Clock::time_point start = Clock::now();
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
        return std::nullopt;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline || (cancelled && cancelled())) return std::nullopt;
        const auto wait = std::min<Clock::duration>(kSlice, deadline - now);
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        const int n = ::WSAPoll(&p, 1, static_cast<INT>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (n == SOCKET_ERROR) return std::nullopt;
        if (n == 0) continue;
        int err = 0;
        int len = sizeof err;
        if ((p.revents & (POLLERR | POLLHUP)) != 0 ||
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0)
            return std::nullopt;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return static_cast<int>(std::max<long long>(1, ms));
    }
}

}  // namespace

std::optional<int> tcpConnectMillis(std::string_view address, std::chrono::milliseconds limit,
                                    const std::function<bool()>& cancelled) {
    const auto hp = splitHostPort(address);
    if (!hp || !winsockReady()) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    ScopedPtr<addrinfo, ::freeaddrinfo> found;
    if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, found.put()) != 0 || !found) return std::nullopt;
    std::optional<int> ms;
    for (const addrinfo* ai = found.get(); ai && !ms; ai = ai->ai_next) ms = connectOnce(*ai, deadline, cancelled);
    return ms;
}

}  // namespace orvex::sys
