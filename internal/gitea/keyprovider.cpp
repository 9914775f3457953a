/*
 * Wraps the built-in key as a KeyProvider that copies it into a new one-element list per call and
 * ignores the context.
 */
#include "internal/gitea/keyprovider.hpp"

#include "internal/gitea/embedded.hpp"

namespace hovrel::gitea {

namespace {
class embeddedProvider final : public KeyProvider {
 public:
  std::vector<std::string> VerificationKeys(const base::Context&) override {
    return {std::string(embedded::ReleaseSigningKey())};
  }
};
}  // namespace

std::shared_ptr<KeyProvider> NewEmbeddedProvider() { return std::make_shared<embeddedProvider>(); }

}  // namespace hovrel::gitea
