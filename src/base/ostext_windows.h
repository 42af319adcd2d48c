// Windows only: the system's text for an error code, also from another module's message table
// (WinHTTP's codes live in winhttp.dll).
#pragma once

#include <windows.h>

#include <string>

namespace orvex::sys {

// The text of `code` from `module`'s message table and then the system's (module null: the
// system's alone), without a trailing line break or period; empty when neither knows the code.
std::string messageText(DWORD code, HMODULE module = nullptr);

}  // namespace orvex::sys
