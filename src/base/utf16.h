// Windows only: where the launcher's UTF-8 texts meet the UTF-16 of the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace orvex::sys {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace orvex::sys
