#include "shell/webview2_runtime.h"

#include <windows.h>

#include "base/utf16.h"
#include "platform/sys.h"

namespace orvex::webview2 {

namespace {

std::optional<std::string> readRegistryText(Hive hive, std::string_view key, std::string_view name) {
    const HKEY root = hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const std::wstring wkey = sys::widen(key), wname = sys::widen(name);
    // RegGetValueW expands a REG_EXPAND_SZ and then counts it as REG_SZ (asking for
    // RRF_RT_REG_EXPAND_SZ too is only valid with RRF_NOEXPAND). The launcher is a 64-bit process,
    // so the view is the 64-bit one and the WOW6432Node paths reach the 32-bit one.
    const DWORD flags = RRF_RT_REG_SZ;
    DWORD bytes = 0;
    if (::RegGetValueW(root, wkey.c_str(), wname.c_str(), flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // The value may change between the two reads; one retry with the new size is enough.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        const LSTATUS rc = ::RegGetValueW(root, wkey.c_str(), wname.c_str(), flags, nullptr, value.data(), &got);
        if (rc == ERROR_MORE_DATA) {
            bytes = got;
            continue;
        }
        if (rc != ERROR_SUCCESS) return std::nullopt;
        value.resize(got / sizeof(wchar_t));
        if (const std::size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
        return sys::narrow(value);
    }
    return std::nullopt;
}

bool isFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(sys::widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder as the runtime will be loaded from: a relative one is taken from the current folder,
// once, so that nothing later depends on where the process stands.
std::string fullPath(const std::string& path) {
    const std::wstring wide = sys::widen(path);
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed) return path;
    full.resize(got);
    return sys::narrow(full);
}

}  // namespace

Result<Runtime> findInstalledRuntime() {
    std::optional<std::string> folder = sys::getEnv(kBrowserFolderVariable);
    if (folder && !folder->empty()) folder = fullPath(*folder);
    return locateRuntime(readRegistryText, isFile, std::move(folder));
}

}  // namespace orvex::webview2
