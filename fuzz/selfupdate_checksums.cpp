// The checksums.txt published beside a hovrel release.
#include "fuzz/fuzz.hpp"
#include "internal/core/selfupdate/binary.hpp"

int FuzzOne(const uint8_t* data, size_t size) {
  const auto list = hovrel::fuzz::Bytes(data, size);
  (void)hovrel::core::checksumFor(list, "hovrel-linux-amd64");
  (void)hovrel::core::checksumFor(list, "");
  return 0;
}
