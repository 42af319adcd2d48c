// The publisher's signature: ECDSA P-256 over SHA-256, DER-encoded (what
// `openssl dgst -sha256 -sign key.pem` writes), with a PEM private key. sign_linux.cpp uses
// OpenSSL; sign_windows.cpp says where to sign instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::publish {

Result<std::string> signP256Sha256(const std::filesystem::path& keyFile, std::string_view message);

}  // namespace orvex::publish
