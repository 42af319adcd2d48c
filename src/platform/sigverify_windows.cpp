// CNG has no Ed25519, hence P-256. crypt32 reads the key's SubjectPublicKeyInfo into a BCrypt key
// and the DER signature into r and s, which BCrypt wants as 32 big-endian bytes each.
#include "platform/sigverify.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <array>
#include <cstring>

#include "base/scopedhandle_windows.h"
#include "platform/sys.h"

namespace orvex::sigverify {

namespace {

BYTE* bytes(std::string_view s) { return reinterpret_cast<BYTE*>(const_cast<char*>(s.data())); }

// The DER of the named curve prime256v1 (1.2.840.10045.3.1.7), the key algorithm's parameter.
constexpr unsigned char p256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A little-endian integer of crypt32 as 32 big-endian bytes; false when it does not fit.
bool bigEndian32(const CRYPT_UINT_BLOB& n, unsigned char* out) {
    DWORD len = n.cbData;
    while (len > 0 && n.pbData[len - 1] == 0) --len;  // leading zeros of the DER integer
    if (len > 32) return false;
    std::memset(out, 0, 32);
    for (DWORD i = 0; i < len; ++i) out[31 - i] = n.pbData[i];
    return true;
}

Result<std::array<unsigned char, 32>> sha256(std::string_view message) {
    ScopedBcryptAlgorithm alg;
    NTSTATUS st = ::BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) return failf("signature check: BCryptOpenAlgorithmProvider: 0x{:08x}", static_cast<unsigned>(st));
    ScopedBcryptHash hash;
    st = ::BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
    if (BCRYPT_SUCCESS(st)) st = ::BCryptHashData(hash.get(), bytes(message), static_cast<ULONG>(message.size()), 0);
    std::array<unsigned char, 32> digest{};
    if (BCRYPT_SUCCESS(st)) st = ::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return failf("signature check: SHA-256: 0x{:08x}", static_cast<unsigned>(st));
    return digest;
}

}  // namespace

Result<bool> verifyP256Sha256(std::string_view publicKey, std::string_view message, std::string_view signature) {
    ScopedLocalMemory<CERT_PUBLIC_KEY_INFO*> info;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, bytes(publicKey),
                               static_cast<DWORD>(publicKey.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, info.put(), &size))
        return fail("publisher key: not a public key");
    const CRYPT_ALGORITHM_IDENTIFIER& algorithm = info->Algorithm;
    if (!algorithm.pszObjId || std::strcmp(algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0 ||
        algorithm.Parameters.cbData != sizeof p256Oid ||
        std::memcmp(algorithm.Parameters.pbData, p256Oid, sizeof p256Oid) != 0)
        return fail("publisher key: not an EC P-256 key");
    ScopedBcryptKey key;
    if (!::CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info.get(), 0, nullptr, key.put()))
        return fail("publisher key: not an EC P-256 key");

    ScopedLocalMemory<CERT_ECC_SIGNATURE*> rs;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ECC_SIGNATURE, bytes(signature),
                               static_cast<DWORD>(signature.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, rs.put(), &size))
        return false;  // not a DER signature
    unsigned char raw[64];
    if (!bigEndian32(rs->r, raw) || !bigEndian32(rs->s, raw + 32)) return false;

    auto digest = TRY(sha256(message));
    const NTSTATUS st = ::BCryptVerifySignature(key.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()), raw,
                                                sizeof raw, 0);
    return BCRYPT_SUCCESS(st);
}

}  // namespace orvex::sigverify
