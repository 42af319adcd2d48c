// Checking a publisher's signature: ECDSA over P-256 with SHA-256, the signature DER-encoded as
// `openssl dgst -sha256 -sign` writes it. OpenSSL's EVP on Linux (sigverify_linux.cpp), CNG on
// Windows (sigverify_windows.cpp).
#pragma once

#include <string_view>

#include "base/error.h"

namespace orvex::sigverify {

// Whether `signature` is a valid signature of `message` under `publicKey`, the DER of a
// SubjectPublicKeyInfo (the body of a "PUBLIC KEY" PEM block). A key that cannot be read or is
// not an EC P-256 key is an error; a signature that is malformed or does not verify is false.
Result<bool> verifyP256Sha256(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace orvex::sigverify
