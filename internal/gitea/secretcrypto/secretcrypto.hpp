#pragma once
// Gitea's two SECRET_KEY encryption schemes, byte for byte as Gitea writes
// and reads them, so that values rewritten under a new key stay readable by
// Gitea. Neither scheme carries an integrity tag: a decryption fails only
// when the decrypted bytes are not base64, and that is the only sign that a
// key was wrong.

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

// Exactly whether DecryptGitea would succeed, without building its error:
// a classification probes every value with the wrong key first.
bool CanDecryptGitea(std::string_view key, std::string_view hexText);

// Two-factor scheme: base64(IV ‖ AES-128-CFB(MD5(key), IV, base64(plaintext))).
base::Result<std::string> EncryptTOTP(std::string_view key, std::string_view plaintext);
base::Result<std::string> DecryptTOTP(std::string_view key, std::string_view base64Text);
bool CanDecryptTOTP(std::string_view key, std::string_view base64Text);

// Whether a Gitea version ("1.25.3", no leading "v") lies in the verified
// range; an error when it does not parse.
base::Result<bool> InVerifiedEnvelope(std::string_view version);

}  // namespace hovrel::secretcrypto
