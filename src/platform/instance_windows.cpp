#include "platform/instance.h"

#include <windows.h>

#include <string>

#include "platform/sys.h"

namespace orvex::instance {

namespace fs = std::filesystem;

namespace {

// LockFileEx locks are mandatory: a locked byte cannot be read by another process. The lock
// therefore sits on one byte far past the id text, which every later start can still read.
constexpr DWORD kLockedOffset = 0x10000;

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

struct FindWindow {
    DWORD owner = 0;
    HWND found = nullptr;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM param) {
    auto* find = reinterpret_cast<FindWindow*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid != find->owner) return TRUE;
    wchar_t name[64] = {};
    if (::GetClassNameW(window, name, 64) == 0 || std::wstring_view(name) != windowClassName) return TRUE;
    find->found = window;
    return FALSE;
}

}  // namespace

void LockHandleTraits::close(std::intptr_t handle) { ::CloseHandle(asHandle(handle)); }

namespace detail {

Result<std::optional<Lock>> tryLock(const fs::path& lockFile) {
    // Not inheritable (no security attributes): the swap script and the game do not hold it.
    HANDLE h = ::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(Error::file("open", lockFile, sys::lastError()));
    Lock lock(reinterpret_cast<std::intptr_t>(h));
    OVERLAPPED at{};
    at.Offset = kLockedOffset;
    // The system releases the lock when the process ends, also when it is killed.
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<Lock>();
        return std::unexpected(Error::file("lock", lockFile, std::error_code(static_cast<int>(err), std::system_category())));
    }
    const std::string pid = std::to_string(sys::processId()) + "\n";
    DWORD written = 0;
    if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !::SetEndOfFile(h) ||
        !::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) || written != pid.size())
        return std::unexpected(Error::file("write", lockFile, sys::lastError()));
    return std::optional<Lock>(std::move(lock));
}

}  // namespace detail

// The running launcher needs no listener here: the later start, which the user has just started
// and which may therefore take the foreground, finds the holder's window and raises it itself.
Result<bool> requestFront(const fs::path&, std::uint32_t owner) {
    if (owner == 0) return false;
    FindWindow find{owner, nullptr};
    ::EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&find));
    if (!find.found) return false;
    if (::IsIconic(find.found)) ::ShowWindow(find.found, SW_RESTORE);
    ::SetForegroundWindow(find.found);
    return true;
}

}  // namespace orvex::instance
