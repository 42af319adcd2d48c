#include "base/ostext.h"
#include "base/ostext_windows.h"
#include "base/scopedhandle_windows.h"
#include "base/utf16.h"

#include <windows.h>

namespace orvex::sys {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string messageText(DWORD code, HMODULE module) {
    wchar_t* buf = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module ? FORMAT_MESSAGE_FROM_HMODULE : 0);
    const DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    const ScopedLocalMemory<wchar_t*> owned(buf);
    std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::error_code lastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }

std::string errorText(std::error_code code) {
    if (code.category() != std::system_category()) return code.message();
    const std::string text = messageText(static_cast<DWORD>(code.value()));
    return text.empty() ? "error " + std::to_string(code.value()) : text;
}

bool isNotFound(std::error_code code) {
    if (!code) return false;
    if (code.category() == std::system_category())
        return code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND;
    return code == std::errc::no_such_file_or_directory;
}

}  // namespace orvex::sys
