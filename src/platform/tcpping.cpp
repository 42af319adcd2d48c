#include "platform/tcpping.h"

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

}  // namespace orvex::sys
