// What the operating system hands the launcher as text: paths in UTF-8 and the system's own
// words for an error. Errors and every layer above build their messages from these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvex::sys {

// All texts inside the launcher are UTF-8; paths convert at this boundary only.
std::filesystem::path u8path(std::string_view utf8);
std::string toUtf8(const std::filesystem::path& p);

// The calling thread's last OS error (errno, GetLastError()).
std::error_code lastError();

// The system's own text for an error code, without a trailing line break or period.
std::string errorText(std::error_code code);

// True for the codes that say a file or folder does not exist.
bool isNotFound(std::error_code code);

}  // namespace orvex::sys
