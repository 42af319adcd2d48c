// Linux only: the handle kinds the Linux halves own through ScopedHandle.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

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

// OpenSSL's objects: keys, digest contexts, memory BIOs and certificates.
using ScopedEvpKey = ScopedPtr<EVP_PKEY, EVP_PKEY_free>;
using ScopedEvpMdCtx = ScopedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using ScopedBio = ScopedPtr<BIO, BIO_free>;
using ScopedX509 = ScopedPtr<X509, X509_free>;

}  // namespace orvex
