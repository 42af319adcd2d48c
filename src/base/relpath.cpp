#include "base/relpath.h"

namespace orvex {

bool isSafeRelative(std::string_view dest) {
    if (dest.empty()) return false;
    if (dest.find("..") != std::string_view::npos) return false;
    if (dest.find('\\') != std::string_view::npos) return false;
    if (dest.front() == '/') return false;
    if (dest.size() >= 2 && dest[1] == ':') return false;
    return true;
}

}  // namespace orvex
