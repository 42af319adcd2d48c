// What the Windows halves of the platform layer share: the UTF-8 texts of the launcher meet
// the UTF-16 of the Windows API here.
#pragma once

#include <string>
#include <string_view>

namespace orvex::sys {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace orvex::sys
