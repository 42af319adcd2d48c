// Windows only: the handle kinds the Windows halves own through ScopedHandle. Kernel handles come
// in two kinds because the API reports failure in two ways: CreateFileW and
// CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE, OpenProcess, CreateEventW and
// CreateProcessW's handles with null.
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <winhttp.h>

#include "base/scopedhandle.h"

namespace orvex {

struct FileHandleTraits {
    using type = HANDLE;
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { ::CloseHandle(h); }
};
using ScopedFileHandle = ScopedHandle<FileHandleTraits>;

struct CommonHandleTraits {
    using type = HANDLE;
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE h) { ::CloseHandle(h); }
};
using ScopedCommonHandle = ScopedHandle<CommonHandleTraits>;

struct RegKeyTraits {
    using type = HKEY;
    static HKEY invalid() { return nullptr; }
    static void close(HKEY k) { ::RegCloseKey(k); }
};
using ScopedRegKey = ScopedHandle<RegKeyTraits>;

struct InternetHandleTraits {
    using type = HINTERNET;
    static HINTERNET invalid() { return nullptr; }
    static void close(HINTERNET h) { ::WinHttpCloseHandle(h); }
};
using ScopedInternetHandle = ScopedHandle<InternetHandleTraits>;

// CNG's algorithm providers, keys and hash objects.
struct BcryptAlgorithmTraits {
    using type = BCRYPT_ALG_HANDLE;
    static BCRYPT_ALG_HANDLE invalid() { return nullptr; }
    static void close(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }
};
using ScopedBcryptAlgorithm = ScopedHandle<BcryptAlgorithmTraits>;

struct BcryptKeyTraits {
    using type = BCRYPT_KEY_HANDLE;
    static BCRYPT_KEY_HANDLE invalid() { return nullptr; }
    static void close(BCRYPT_KEY_HANDLE h) { ::BCryptDestroyKey(h); }
};
using ScopedBcryptKey = ScopedHandle<BcryptKeyTraits>;

struct BcryptHashTraits {
    using type = BCRYPT_HASH_HANDLE;
    static BCRYPT_HASH_HANDLE invalid() { return nullptr; }
    static void close(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }
};
using ScopedBcryptHash = ScopedHandle<BcryptHashTraits>;

// Memory the system hands over to be given back with LocalFree (FormatMessageW's buffer,
// CommandLineToArgvW's list, crypt32's decoded structures).
template <class T>
struct LocalMemoryTraits {
    using type = T;
    static T invalid() { return nullptr; }
    static void close(T p) { ::LocalFree(p); }
};
template <class T>
using ScopedLocalMemory = ScopedHandle<LocalMemoryTraits<T>>;

// Memory a COM object hands over to be given back with CoTaskMemFree (WebView2's texts).
template <class T>
struct CoTaskMemoryTraits {
    using type = T;
    static T invalid() { return nullptr; }
    static void close(T p) { ::CoTaskMemFree(p); }
};
template <class T>
using ScopedCoTaskMemory = ScopedHandle<CoTaskMemoryTraits<T>>;

}  // namespace orvex
