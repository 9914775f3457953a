/*
 * Collects the caller's keys, the live key and the secrets file's key into one list and stores
 * each, and reads from an app.ini document the key it stands for.
 */
#include "internal/core/secrets/keeper.hpp"

#include "internal/base/regularfile.hpp"
#include "internal/core/core.hpp"
#include "internal/core/secrets/keysource.hpp"
#include "internal/secrets/file.hpp"
#include "internal/state/store.hpp"

namespace hovrel::core {

base::Status keepKeysInPlay(const Core& c, const std::vector<std::string>& more) {
  if (c.store() == nullptr) return base::Ok();
  std::vector<std::string> keys = more;
  if (auto live = currentGiteaSecretKey(c)) keys.push_back(std::move(*live));
  if (auto s = secrets::Read(c.paths().Secrets)) keys.push_back(s->SecretKey);
  // The first key that cannot be stored ends the loop with an error; those before it in the list
  // stay kept.
  for (const std::string& k : keys) {
    if (k.empty()) continue;
    if (auto s = c.store()->KeepKey(k); !s) return base::Failf("core: keeping the SECRET_KEY: {}", s.error());
  }
  return base::Ok();
}

std::string secretKeyOf(const config::Document& doc) {
  auto o = giteaSecretKeyOrigin(doc, [](const std::string& path) { return base::ReadRegularFile(path); });
  return o ? o->Value : std::string();
}

}  // namespace hovrel::core
