/*
 * Hashes data in one go through Sha256Digest and returns the error of the first step that fails.
 */
#include "internal/base/sha256.hpp"

namespace hovrel::base {

Result<std::string> Sha256Hex(std::string_view data) {
  auto h = Sha256Digest::New();
  if (!h) return h.error();
  if (auto s = h->Update(data); !s) return s.error();
  return h->Hex();
}

}  // namespace hovrel::base
