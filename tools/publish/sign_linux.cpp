#include "publish/sign.h"

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/scopedhandle_linux.h"
#include "platform/sys.h"

namespace orvex::publish {

Result<std::string> signP256Sha256(const std::filesystem::path& keyFile, std::string_view message) {
    const std::string pem = TRY(sys::readFile(keyFile));
    ScopedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ScopedEvpKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return failf("{}: not a PEM private key (or one protected by a pass phrase)", sys::toUtf8(keyFile));
    char group[64] = {};
    size_t groupLen = 0;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLen) != 1 || std::strcmp(group, "prime256v1") != 0)
        return failf("{}: not an EC P-256 key", sys::toUtf8(keyFile));

    ScopedEvpMdCtx ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        return fail("signing failed");
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return fail("signing failed");
    signature.resize(length);
    return signature;
}

}  // namespace orvex::publish
