#include "game/detect.h"

#include <windows.h>

#include "game/gamefacts.h"
#include "base/scopedhandle_windows.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// The string value, or nothing when the key does not open or the value is missing or not a
// string.
std::optional<std::wstring> readInstallPath(std::wstring_view keyPath) {
    HKEY raw = nullptr;
    const std::wstring path(keyPath);
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) return std::nullopt;
    ScopedRegKey key(raw);
    const std::wstring name(game::steamInstallPathValue);
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // The stored data need not end with a zero; cut at the first one either way.
    value.resize(got / sizeof(wchar_t));
    if (const size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
    return value;
}

}  // namespace

std::vector<fs::path> fixedGameFolders() {
    std::vector<fs::path> out;
    for (const std::string_view folder : game::windowsFixedGameFolders) out.push_back(sys::u8path(folder));
    return out;
}

std::vector<fs::path> steamInstallFolders() {
    std::vector<fs::path> out;
    for (const std::wstring_view key : game::steamRegistryKeys)
        if (auto value = readInstallPath(key)) out.emplace_back(std::move(*value));
    return out;
}

std::vector<fs::path> steamRoots() { return steamInstallFolders(); }

// NTFS compares names without regard to case.
std::string folderIdentity(const fs::path& folder) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    // The join drops a trailing separator that some spellings keep.
    return ec ? std::string() : sys::unicodeLower(sys::toUtf8(sys::joinClean(resolved, "")));
}

}  // namespace orvex
