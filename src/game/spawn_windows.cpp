#include "game/spawn.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cwchar>

#include "game/gamefacts.h"
#include "base/scopedhandle_windows.h"
#include "platform/sys.h"

namespace orvex {

namespace {

bool isGameExeFile(const PROCESSENTRY32W& entry) {
    static const std::wstring want = sys::u8path(game::processImageName).wstring();
    const int len = static_cast<int>(::wcsnlen(entry.szExeFile, MAX_PATH));
    return ::CompareStringOrdinal(entry.szExeFile, len, want.c_str(), static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<void> LaunchGame() {
    const std::wstring uri = sys::u8path(game::launchURI).wstring();
    const HINSTANCE r = ::ShellExecuteW(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const auto code = reinterpret_cast<INT_PTR>(r);
    if (code > 32) return {};
    // The result is one of the SE_ERR_ codes; the thread's last error says more when it is set.
    DWORD err = ::GetLastError();
    if (err == 0) err = static_cast<DWORD>(code);
    const std::error_code ec(static_cast<int>(err), std::system_category());
    return wrapf("steam launch failed", Error(sys::errorText(ec), ec));
}

std::uint32_t findGamePID() {
    ScopedFileHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry))
        if (isGameExeFile(entry)) return entry.th32ProcessID;
    return 0;
}

// Steam on Windows starts the game's executable itself; no process stands for a launch that is
// still being prepared, so the start wait keeps the caller's limit.
std::vector<std::uint32_t> steamLaunchPIDs() { return {}; }

namespace spawn_detail {

Result<void> awaitProcessExit(std::uint32_t pid) {
    ScopedCommonHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) {
        const auto ec = sys::lastError();
        return std::unexpected(Error(sys::errorText(ec), ec));
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    return {};
}

}  // namespace spawn_detail

}  // namespace orvex
