#include "platform/http.h"

namespace orvex {

std::optional<std::uint64_t> contentRangeStart(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size()) return std::nullopt;
    for (size_t i = 0; i < unit.size(); ++i)
        if ((value[i] | 0x20) != (unit[i] | 0x20)) return std::nullopt;
    value.remove_prefix(unit.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::uint64_t start = 0;
    size_t digits = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        if (digits >= 19) return std::nullopt;  // beyond any file we fetch, and beyond 64 bits soon
        start = start * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    }
    if (digits == 0 || digits >= value.size() || value[digits] != '-') return std::nullopt;
    return start;
}

}  // namespace orvex
