#include "platform/sigverify.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/scopedhandle_linux.h"

namespace orvex::sigverify {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<bool> verifyP256Sha256(std::string_view publicKey, std::string_view message, std::string_view signature) {
    const unsigned char* p = bytes(publicKey);
    ScopedEvpKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
    if (!key || p != bytes(publicKey) + publicKey.size()) return fail("publisher key: not a public key");
    char group[64] = {};
    size_t groupLen = 0;
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLen) != 1 ||
        std::strcmp(group, "prime256v1") != 0)
        return fail("publisher key: not an EC P-256 key");

    ScopedEvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return fail("signature check: EVP_DigestVerifyInit failed");
    // 1: valid; 0: does not verify; below 0: malformed (not DER, wrong length). Both of the
    // latter mean "not signed by this key".
    const int rc = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size());
    return rc == 1;
}

}  // namespace orvex::sigverify
