// Linux only: the handle kinds the Linux halves own through ScopedHandle.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "base/scopedhandle.h"

namespace orvex {

struct FdTraits {
    using type = int;
    static int invalid() { return -1; }
    static void close(int fd) { ::close(fd); }
};
using ScopedFd = ScopedHandle<FdTraits>;

struct DirTraits {
    using type = DIR*;
    static DIR* invalid() { return nullptr; }
    static void close(DIR* d) { ::closedir(d); }
};
using ScopedDir = ScopedHandle<DirTraits>;

}  // namespace orvex
