#pragma once
// Gitea's four managed secrets, where each lives in app.ini, and the app.ini
// keys that only the secrets management may change.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace hovrel::secrets {

// Names one secret. Only the four below are valid; any other text names none.
using SecretKey = std::string;

inline constexpr std::string_view kSecretKey = "SECRET_KEY";
inline constexpr std::string_view kInternalToken = "INTERNAL_TOKEN";
inline constexpr std::string_view kJWTSecret = "JWT_SECRET";
inline constexpr std::string_view kLFSJWTSecret = "LFS_JWT_SECRET";

// The four in canonical order, the order of every loop over them.
const std::vector<SecretKey>& AllKeys();

// text when it names one of the four exactly (case matters, nothing
// trimmed), else "unknown secret type <quoted text> (want one of ...)".
base::Result<SecretKey> ParseSecretKey(std::string_view text);

// The four values; an empty text means the secret is not set.
struct Secrets {
  std::string SecretKey;
  std::string InternalToken;
  std::string JWTSecret;
  std::string LFSJWTSecret;

  // Empty for a key that names no secret.
  std::string Get(std::string_view key) const;
  // A copy with that one value replaced; unchanged for a key that names no secret.
  Secrets Set(std::string_view key, std::string value) const;

  bool operator==(const Secrets&) const = default;
};

// An app.ini location; Section is empty for the headerless top section.
struct IniKey {
  std::string Section;
  std::string Key;
  bool operator==(const IniKey&) const = default;
};

// Where Gitea reads the secret in app.ini; ("", key) for a key that names no secret.
IniKey IniLocation(std::string_view key);

// The seven app.ini keys that configuration changes must leave to the secrets
// management: the four secrets, the password hash algorithm (changing it
// locks users out) and the two passwords.
const std::vector<IniKey>& SafeKeys();
// Exact, case-sensitive comparison: "[Database] PASSWD" is no safe key.
bool IsSafeKey(std::string_view section, std::string_view key);

// The keys a configuration change must leave to the secrets management: the
// safe keys, and [security] SECRET_KEY_URI, which switches the key Gitea's
// encrypted rows are under as surely as SECRET_KEY does. Its value names a
// file rather than holding a secret, so it is not masked like the safe keys.
bool IsManagedKey(std::string_view section, std::string_view key);

}  // namespace hovrel::secrets
