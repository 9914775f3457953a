/*
 * Maps the four secret names to their struct members and to their app.ini locations, and answers
 * which app.ini keys are reserved. Get and Set both go through field, so they agree on what a
 * valid name is. The four names are spelled out in several tables here and in the parse error, and
 * these have to change together.
 */
#include "internal/secrets/secrets.hpp"

#include <algorithm>

#include "internal/base/gotext.hpp"

namespace hovrel::secrets {

namespace {

// A pointer to member lets Get read and Set write through one lookup; null means the name is
// unknown.
std::string Secrets::*field(std::string_view key) {
  if (key == kSecretKey) return &Secrets::SecretKey;
  if (key == kInternalToken) return &Secrets::InternalToken;
  if (key == kJWTSecret) return &Secrets::JWTSecret;
  if (key == kLFSJWTSecret) return &Secrets::LFSJWTSecret;
  return nullptr;
}

}  // namespace

const std::vector<SecretKey>& AllKeys() {
  // Built once on first use, so the returned reference stays valid for callers that keep it.
  static const std::vector<SecretKey> keys{SecretKey(kSecretKey), SecretKey(kInternalToken),
                                           SecretKey(kJWTSecret), SecretKey(kLFSJWTSecret)};
  return keys;
}

base::Result<SecretKey> ParseSecretKey(std::string_view text) {
  for (const SecretKey& key : AllKeys()) {
    if (text == key) return key;
  }
  return base::Failf(
      "unknown secret type {} (want one of SECRET_KEY, INTERNAL_TOKEN, JWT_SECRET, LFS_JWT_SECRET)",
      base::Quote(text));
}

std::string Secrets::Get(std::string_view key) const {
  auto f = field(key);
  return f ? this->*f : std::string();
}

Secrets Secrets::Set(std::string_view key, std::string value) const {
  // The change is made to a copy, so the object Set is called on keeps its old value.
  Secrets out = *this;
  if (auto f = field(key)) out.*f = std::move(value);
  return out;
}

IniKey IniLocation(std::string_view key) {
  if (key == kSecretKey) return {"security", "SECRET_KEY"};
  if (key == kInternalToken) return {"security", "INTERNAL_TOKEN"};
  if (key == kJWTSecret) return {"oauth2", "JWT_SECRET"};
  if (key == kLFSJWTSecret) return {"server", "LFS_JWT_SECRET"};
  return {"", std::string(key)};
}

const std::vector<IniKey>& SafeKeys() {
  static const std::vector<IniKey> keys{
      {"security", "SECRET_KEY"}, {"security", "INTERNAL_TOKEN"},
      {"oauth2", "JWT_SECRET"},   {"server", "LFS_JWT_SECRET"},
      {"security", "PASSWORD_HASH_ALGO"}, {"database", "PASSWD"},
      {"mailer", "PASSWD"},
  };
  return keys;
}

bool IsSafeKey(std::string_view section, std::string_view key) {
  // Both parts must match: PASSWD is safe under "database" and "mailer", not elsewhere.
  return std::ranges::any_of(SafeKeys(), [&](const IniKey& k) {
    return k.Section == section && k.Key == key;
  });
}

bool IsManagedKey(std::string_view section, std::string_view key) {
  return IsSafeKey(section, key) || (section == "security" && key == "SECRET_KEY_URI");
}

}  // namespace hovrel::secrets
