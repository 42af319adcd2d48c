#include "support/fakesteam.h"

#include <windows.h>

#include <stdexcept>

#include "support/fakegame.h"
#include "game/gamefacts.h"
#include "platform/sys.h"

namespace orvex::testing {

namespace fs = std::filesystem;

namespace {

void check(LSTATUS rc, const char* what) {
    if (rc != ERROR_SUCCESS) throw std::runtime_error(std::string(what) + ": error " + std::to_string(rc));
}

void setString(HKEY key, const wchar_t* name, const std::wstring& value) {
    check(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
          "RegSetValueExW");
}

// Creates the key; `created` tells whether it was new.
HKEY createKey(HKEY root, const std::wstring& path, bool* created = nullptr) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    check(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
          "RegCreateKeyExW");
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    return key;
}

bool keyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

const std::wstring steamKeyPath(FakeSteamInstall::Slot slot) {
    return std::wstring(game::steamRegistryKeys[slot == FakeSteamInstall::Slot::Primary ? 0 : 1]);
}

// The topmost of "...\Valve\Steam" and "...\Valve" that the install created, to remove whole.
std::wstring valveKeyPath(FakeSteamInstall::Slot slot) {
    const std::wstring steam = steamKeyPath(slot);
    return steam.substr(0, steam.rfind(L'\\'));
}

}  // namespace

void FakeSteam::writeHandler() {
    const std::wstring command = L"\"" + fakeGameExe().wstring() + L"\" --live-ms " +
                                 std::to_wstring(lifetime_.count()) + L" --record \"" +
                                 (root_ / "launches.txt").wstring() + L"\" \"%1\"";
    HKEY steam = createKey(HKEY_CLASSES_ROOT, L"steam");
    setString(steam, nullptr, L"URL:steam");
    setString(steam, L"URL Protocol", L"");
    HKEY open = createKey(steam, L"shell\\open\\command");
    setString(open, nullptr, command);
    ::RegCloseKey(open);
    ::RegCloseKey(steam);
}

void FakeSteam::removeHandler() {
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, L"steam");
    ::RegDeleteKeyW(HKEY_CLASSES_ROOT, L"steam");
}

std::map<std::string, std::optional<std::string>> FakeSteam::environment() const { return {}; }

void FakeSteam::useInThisProcess() const {}

void FakeSteam::endGames() {
    for (const Launch& l : launches()) {
        const HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, l.pid);
        if (!h) continue;
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 10000);
        ::CloseHandle(h);
    }
}

FakeSteamInstall::FakeSteamInstall(const fs::path& steamFolder, Slot slot) : slot_(slot) {
    const bool valveExisted = keyExists(HKEY_LOCAL_MACHINE, valveKeyPath(slot));
    bool created = false;
    HKEY key = createKey(HKEY_LOCAL_MACHINE, steamKeyPath(slot), &created);
    createdKey_ = created;
    if (!valveExisted) createdTree_ = valveKeyPath(slot);
    setString(key, std::wstring(game::steamInstallPathValue).c_str(), steamFolder.wstring());
    ::RegCloseKey(key);
}

FakeSteamInstall::~FakeSteamInstall() {
    if (!createdTree_.empty()) {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, createdTree_.c_str());
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, createdTree_.c_str());
    } else if (createdKey_) {
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, steamKeyPath(slot_).c_str());
    } else {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, steamKeyPath(slot_).c_str(),
                             std::wstring(game::steamInstallPathValue).c_str());
    }
}

}  // namespace orvex::testing
