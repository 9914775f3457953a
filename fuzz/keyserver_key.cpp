// A key server's answer for Gitea's release-signing key.
#include <chrono>

#include "fuzz/fuzz.hpp"
#include "internal/download/rnpffi.hpp"
#include "internal/gitea/keystore.hpp"

namespace {
// Loaded once in the fork server, not again in every child.
const bool kRnpLoaded = hovrel::download::Rnp().has_value();
}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  if (!kRnpLoaded) std::abort();
  const auto key = hovrel::fuzz::Bytes(data, size);
  (void)hovrel::gitea::SoleKeyFingerprint(key);
  (void)hovrel::gitea::KeyAcceptable(key, "7C9E68152594688862D62AF62D9AE806EC1592E2",
                                     std::chrono::system_clock::now());
  return 0;
}
