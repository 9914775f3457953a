// An encrypted value of Gitea's database: hex for most columns, base64 for
// two-factor secrets. The first line of the input is the key, the rest the
// stored value.
#include "fuzz/fuzz.hpp"
#include "internal/gitea/secretcrypto/internal.hpp"
#include "internal/gitea/secretcrypto/secretcrypto.hpp"

namespace sc = hovrel::secretcrypto;

int FuzzOne(const uint8_t* data, size_t size) {
  const auto [key, value] = hovrel::fuzz::SplitLine(hovrel::fuzz::Bytes(data, size));
  (void)sc::DecryptGitea(key, value);
  (void)sc::DecryptTOTP(key, value);
  if (auto c = sc::Cipher::Gitea(key)) (void)c->CanDecrypt(value);
  if (auto c = sc::Cipher::TOTP(key)) (void)c->CanDecrypt(value);
  (void)sc::decodeBase64(value);
  (void)sc::decodeHex(value);
  (void)sc::InVerifiedEnvelope(key);
  return 0;
}
