#pragma once
// The production KeyProvider: the built-in release-signing key, plus a
// fresher copy of the same key (same fingerprint) once the built-in one comes
// within the window of its expiry. The fresher copy comes from a cache file
// or, failing that, from a public key server, and is then cached.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/http.hpp"
#include "internal/gitea/keyprovider.hpp"

namespace hovrel::gitea {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A key-server answer longer than this is no single key.
inline constexpr std::size_t kMaxKeyBytes = 1 << 20;

class KeyStore final : public KeyProvider {
 public:
  // keyserver is the lookup prefix the fingerprint is appended to; an empty
  // cachePath means no cache. A null http or now takes the defaults of
  // NewKeyStore.
  KeyStore(std::string embedded, std::string fingerprint, std::string cachePath, std::string keyserver,
           std::shared_ptr<base::HttpClient> http, WallClock now, std::chrono::seconds window);

  // The built-in key, then a fresher copy when one was needed and found.
  std::vector<std::string> VerificationKeys(const base::Context& ctx) override;

 private:
  std::optional<std::string> freshKey(const base::Context& ctx);
  base::Result<std::string> fetchFromKeyServer(const base::Context& ctx);
  void writeCache(const std::string& key);

  std::string embedded_;
  std::string fingerprint_;
  std::string cachePath_;
  std::string keyserver_;
  std::shared_ptr<base::HttpClient> http_;
  WallClock now_;
  std::chrono::seconds window_;
};

// A store with a 10-second client, the system clock and a 30-day window.
std::shared_ptr<KeyStore> NewKeyStore(std::string embedded, std::string fingerprint, std::string cachePath,
                                      std::string keyserver);

// "<stateDir>/key-cache/gitea-signing-key.asc".
std::string KeyCachePath(std::string_view stateDir);

// Whether key is one armored key whose primary fingerprint is exactly
// fingerprint (upper-case hex) and which has a key that may sign at `at`.
bool KeyAcceptable(std::string_view key, std::string_view fingerprint,
                   std::chrono::system_clock::time_point at);

// The primary fingerprint (upper-case hex) of the single key in an armored
// block; an error when the block holds no key or more than one.
base::Result<std::string> SoleKeyFingerprint(std::string_view armored);

}  // namespace hovrel::gitea
