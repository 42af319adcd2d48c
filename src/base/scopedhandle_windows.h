// Windows only: the handle kinds the Windows halves own through ScopedHandle. Kernel handles come
// in two kinds because the API reports failure in two ways: CreateFileW and
// CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE, OpenProcess, CreateEventW and
// CreateProcessW's handles with null.
#pragma once

#include <windows.h>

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

// Memory the system hands over to be given back with LocalFree (FormatMessageW's buffer,
// CommandLineToArgvW's list).
template <class T>
struct LocalMemoryTraits {
    using type = T;
    static T invalid() { return nullptr; }
    static void close(T p) { ::LocalFree(p); }
};
template <class T>
using ScopedLocalMemory = ScopedHandle<LocalMemoryTraits<T>>;

}  // namespace orvex
