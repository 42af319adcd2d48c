#include "platform/tcpping.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/scopedhandle_linux.h"

namespace orvex::sys {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{40};

// One connect to one resolved address; nullopt when it fails or the time runs out.
std::optional<int> connectOnce(const addrinfo& ai, Clock::time_point deadline, const std::function<bool()>& cancelled) {
    const ScopedFd socket(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!socket) return std::nullopt;
    const int fd = socket.get();
    const Clock::time_point start = Clock::now();
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) return std::nullopt;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline || (cancelled && cancelled())) return std::nullopt;
        const auto wait = std::min<Clock::duration>(kSlice, deadline - now);
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return static_cast<int>(std::max<long long>(1, ms));
    }
}

}  // namespace

std::optional<int> tcpConnectMillis(std::string_view address, std::chrono::milliseconds limit,
                                    const std::function<bool()>& cancelled) {
    const auto hp = splitHostPort(address);
    if (!hp) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    ScopedPtr<addrinfo, ::freeaddrinfo> found;
    if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, found.put()) != 0 || !found) return std::nullopt;
    std::optional<int> ms;
    // The first address that accepts counts, as a client connecting to the server would use it.
    for (const addrinfo* ai = found.get(); ai && !ms; ai = ai->ai_next) ms = connectOnce(*ai, deadline, cancelled);
    return ms;
}

}  // namespace orvex::sys
