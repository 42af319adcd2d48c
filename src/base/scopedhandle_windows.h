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

using ScopedCommonHandle = ScopedNullable<HANDLE, ::CloseHandle>;

using ScopedRegKey = ScopedNullable<HKEY, ::RegCloseKey>;
using ScopedInternetHandle = ScopedNullable<HINTERNET, ::WinHttpCloseHandle>;

// CNG's algorithm providers, keys and hash objects.
inline void closeAlgorithmProvider(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }
using ScopedBcryptAlgorithm = ScopedNullable<BCRYPT_ALG_HANDLE, closeAlgorithmProvider>;
using ScopedBcryptKey = ScopedNullable<BCRYPT_KEY_HANDLE, ::BCryptDestroyKey>;
using ScopedBcryptHash = ScopedNullable<BCRYPT_HASH_HANDLE, ::BCryptDestroyHash>;

// Memory the system hands over to be given back with LocalFree (FormatMessageW's buffer,
// CommandLineToArgvW's list, crypt32's decoded structures), and memory a COM object hands over
// to be given back with CoTaskMemFree (WebView2's texts).
template <class T>
using ScopedLocalMemory = ScopedNullable<T, ::LocalFree>;
template <class T>
using ScopedCoTaskMemory = ScopedNullable<T, ::CoTaskMemFree>;

}  // namespace orvex
