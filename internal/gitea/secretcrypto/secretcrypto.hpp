#pragma once
// Gitea's two SECRET_KEY encryption schemes, byte for byte as Gitea writes
// and reads them, so that values rewritten under a new key stay readable by
// Gitea. Neither scheme carries an integrity tag: a decryption fails only
// when the decrypted bytes are not base64, and that is the only sign that a
// key was wrong.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace hovrel::secretcrypto {

// The Gitea MAJOR.MINOR range, both ends included, whose schemes these
// operations were checked against.
inline constexpr std::string_view VerifiedGiteaMinorMin = "1.24";
inline constexpr std::string_view VerifiedGiteaMinorMax = "1.27";

// Generic scheme: hex(IV ‖ AES-256-CFB(SHA-256(key), IV, base64(plaintext))),
// lower-case hex.
base::Result<std::string> EncryptGitea(std::string_view key, std::string_view plaintext);
// Accepts hex digits in either case.
base::Result<std::string> DecryptGitea(std::string_view key, std::string_view hexText);

// Two-factor scheme: base64(IV ‖ AES-128-CFB(MD5(key), IV, base64(plaintext))).
base::Result<std::string> EncryptTOTP(std::string_view key, std::string_view plaintext);
base::Result<std::string> DecryptTOTP(std::string_view key, std::string_view base64Text);

struct CipherAccess;

// One scheme under one key, for the many values of a database: the key is
// derived and the AES key schedule set up once, and only the IV changes
// from value to value. The functions above build one per call. Not for two
// threads at once.
class Cipher {
 public:
  // Fails when the digest or the cipher is missing from the OpenSSL in use
  // ("secretcrypto: MD5 is not available in this OpenSSL (FIPS mode?)"):
  // a key that cannot be derived must never pass for one that decrypts
  // nothing.
  static base::Result<Cipher> Gitea(std::string_view key);
  static base::Result<Cipher> TOTP(std::string_view key);

  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;
  ~Cipher();

  // The texts and errors of EncryptGitea and DecryptGitea, or of
  // EncryptTOTP and DecryptTOTP.
  base::Result<std::string> Encrypt(std::string_view plaintext);
  base::Result<std::string> Decrypt(std::string_view text);
  // The same into out, reusing its buffer; out is unspecified on failure.
  base::Status EncryptInto(std::string_view plaintext, std::string& out);
  base::Status DecryptInto(std::string_view text, std::string& out);
  // Exactly whether Decrypt would succeed, without building its error: a
  // classification probes every value with the wrong key first.
  bool CanDecrypt(std::string_view text);

 private:
  friend struct CipherAccess;
  struct State;
  static base::Result<Cipher> make(bool totp, std::string_view key);
  explicit Cipher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Whether a Gitea version ("1.25.3", no leading "v") lies in the verified
// range; an error when it does not parse.
base::Result<bool> InVerifiedEnvelope(std::string_view version);

}  // namespace hovrel::secretcrypto
