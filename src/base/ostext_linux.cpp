#include "base/ostext.h"

#include <cerrno>

namespace orvex::sys {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

std::string errorText(std::error_code code) { return code.message(); }

bool isNotFound(std::error_code code) { return code && code == std::errc::no_such_file_or_directory; }

}  // namespace orvex::sys
