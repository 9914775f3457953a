#pragma once
// The building blocks of the two schemes, for this folder and its tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/cryptoapi.hpp"
#include "internal/base/error.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"

namespace hovrel::secretcrypto {

// Fills the span as far as it can and says how many bytes it wrote.
using RandomSource = std::function<base::Result<size_t>(std::span<uint8_t>)>;

// The system's cryptographically secure source.
const RandomSource& SecureRandom();

// AES in CFB mode with full-block feedback under a 16-, 24- or 32-byte key.
base::Result<std::string> cfbCrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv,
                                   std::string_view in, bool encrypt);

// IV followed by the CFB-128 ciphertext of base64(plaintext).
base::Result<std::string> aesEncrypt(std::span<const uint8_t> key, std::string_view plaintext,
                                     const RandomSource& random);
base::Result<std::string> aesDecrypt(std::span<const uint8_t> key, std::string_view data);

base::Result<std::string> encryptGitea(std::string_view key, std::string_view plaintext,
                                       const RandomSource& random);
base::Result<std::string> encryptTOTP(std::string_view key, std::string_view plaintext,
                                      const RandomSource& random);

struct CipherAccess {
  static base::Result<std::string> Encrypt(Cipher& c, std::string_view plaintext, const RandomSource& random);
};

// The libcrypto table every later Cipher and scheme call uses; nullptr puts
// back the loaded library's own. A test hands in a copy with one function
// replaced to see how a failure of that function is reported.
void setCryptoForTest(const base::CryptoApi* api);

// Standard padded base64 with Go's decoding rules: padding required, nothing
// after it, CR and LF skipped anywhere, non-zero unused bits accepted.
// OpenSSL's decoder is laxer, and a lax decoder turns a wrong key into a
// wrong plaintext instead of an error.
std::string encodeBase64(std::string_view data);
// The same into out, reusing its buffer.
void encodeBase64To(std::string_view data, std::string& out);
base::Result<std::string> decodeBase64(std::string_view text);
// The same into out; the error is built only when err is given, since a
// classification meets a failure for nearly every value it probes.
bool decodeBase64To(std::string_view text, std::string& out, base::Error* err);

std::string encodeHex(std::string_view data);
void encodeHexTo(std::string_view data, std::string& out);
base::Result<std::string> decodeHex(std::string_view text);
bool decodeHexTo(std::string_view text, std::string& out, base::Error* err);

struct MajorMinor {
  int64_t Major = 0;
  int64_t Minor = 0;
};
base::Result<MajorMinor> parseMajorMinor(std::string_view version);
int64_t cmpMajorMinor(const MajorMinor& a, const MajorMinor& b);

}  // namespace hovrel::secretcrypto
