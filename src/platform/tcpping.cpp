#include "platform/tcpping.h"

#include <algorithm>
#include <charconv>

namespace orvex::sys {

std::optional<HostPort> splitHostPort(std::string_view address) {
    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::nullopt;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        // More than one colon without brackets is a bare IPv6 address: no port in it.
        if (colon == std::string_view::npos || address.find(':') != colon) return std::nullopt;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
        return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, in the dotted form only.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::size_t at = 0; at <= host.size(); ++parts) {
        const std::size_t dot = std::min(host.find('.', at), host.size());
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(host.data() + at, host.data() + dot, v);
        if (ec != std::errc() || end != host.data() + dot || dot == at || v > 255) return false;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace orvex::sys
