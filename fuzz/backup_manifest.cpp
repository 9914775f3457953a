// The manifest.json of a configuration backup, which may have been copied,
// edited or cut short.
#include "fuzz/fuzz.hpp"
#include "internal/core/backup/manifest.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  auto m = hovrel::core::decodeManifest(hovrel::fuzz::Bytes(data, size));
  if (!m) return 0;
  hovrel::fuzz::Scratch dir;
  (void)hovrel::core::checkManifest(*m, dir.Dir());
  (void)hovrel::core::decodeManifest(hovrel::core::encodeManifest(*m));
  return 0;
}
