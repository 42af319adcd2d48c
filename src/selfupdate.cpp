#include "selfupdate.h"

#include <filesystem>

#include "sys.h"

namespace orvex {

void cleanupOldUpdate() {
    auto exe = sys::executablePath();
    if (!exe) return;
    std::filesystem::path old = *exe;
    old += ".old";
    std::error_code ignored;
    std::filesystem::remove(old, ignored);
}

}  // namespace orvex
