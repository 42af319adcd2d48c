// The Windows half of the self-update: "orvex_update.bat", run by cmd.exe in the background.
#include "update/selfupdate.h"
#include "base/utf16.h"

#include <windows.h>

#include "base/scopedhandle_windows.h"
#include "platform/sys.h"

namespace orvex {

namespace {

// cmd reads a batch file in the console's code page, which is the OEM code page in the fresh
// console the script gets; UTF-8 bytes of a non-ASCII folder name would name another path.
Result<std::string> toConsoleCodePage(const std::string& utf8) {
    // With the system's "UTF-8 for worldwide language support" the console already reads UTF-8.
    const UINT codePage = ::GetOEMCP();
    if (codePage == CP_UTF8) return utf8;
    const std::wstring wide = sys::widen(utf8);
    const int wideLen = static_cast<int>(wide.size());
    BOOL lossy = FALSE;
    const int len = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wideLen, nullptr, 0, nullptr,
                                          &lossy);
    if (len <= 0) return std::unexpected(Error::system("WideCharToMultiByte", sys::lastError()));
    std::string out(static_cast<size_t>(len), '\0');
    ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wideLen, out.data(), len, nullptr, &lossy);
    if (lossy) return fail("the launcher's folder name cannot be written into the swap script");
    return out;
}

}  // namespace

std::string_view swapScriptName() { return "orvex_update.bat"; }

Result<std::string> swapScriptBytes(const std::filesystem::path& exe, const std::filesystem::path& newExe,
                                    std::uint32_t pid, std::string_view version) {
    return toConsoleCodePage(composeSwapBat(sys::toUtf8(exe), sys::toUtf8(newExe), pid, version));
}

unsigned swapScriptPermissions() { return 0644; }

Result<void> makeExecutable(const std::filesystem::path&) { return {}; }

Result<std::uint32_t> startSwapScript(const std::filesystem::path& script, const std::filesystem::path& folder) {
    // cmd.exe from the system folder, never one that happens to lie beside the launcher.
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::unexpected(Error::system("GetSystemDirectoryW", sys::lastError()));
    const std::wstring cmd = std::wstring(system, n) + L"\\cmd.exe";
    std::wstring commandLine = L"cmd.exe /C start \"\" /B \"" + script.wstring() + L"\"";
    const std::wstring cwd = folder.wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi))
        return std::unexpected(Error::system("start cmd.exe", sys::lastError()));
    const ScopedCommonHandle thread(pi.hThread), process(pi.hProcess);
    return static_cast<std::uint32_t>(pi.dwProcessId);
}

}  // namespace orvex
