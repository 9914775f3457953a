#pragma once
// The armored OpenPGP public keys that may sign Gitea releases.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"

namespace hovrel::gitea {

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // Never empty, never an error: the built-in key is always among them.
  virtual std::vector<std::string> VerificationKeys(const base::Context& ctx) = 0;
};

// Offers the built-in key alone.
std::shared_ptr<KeyProvider> NewEmbeddedProvider();

}  // namespace hovrel::gitea
